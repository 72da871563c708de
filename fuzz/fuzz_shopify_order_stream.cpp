// The order stream on any bytes, as a REST list or bulk JSON Lines: it ends, every error lies
// inside the input and names a line (bulk) or an index (REST list) unless it ends the stream, and
// a REST list of sound orders reads as read_orders reads it.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "shopify_json_fuzz.hpp"
#include "sync/json_scan.hpp"

using namespace service::sync::shopify_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream input(text);
  OrderStreamReader reader(input);
  std::vector<Order> orders;
  bool clean = true;
  std::size_t items = 0;
  while (auto item = reader.next()) {
    FUZZ_CHECK(++items <= size + 1);
    FUZZ_CHECK(reader.bytes_read() <= size);
    if (item->order) {
      shopify_json_fuzz::check_order(*item->order);
      orders.push_back(std::move(*item->order));
      continue;
    }
    clean = false;
    const ReadError& error = item->order.error();
    FUZZ_CHECK(error.offset <= size);
    if (!item->fatal) {
      FUZZ_CHECK(reader.format() == StreamFormat::BulkJsonLines ? error.line.has_value()
                                                                : error.index.has_value());
    }
  }
  FUZZ_CHECK(!reader.next().has_value());
  // A sound document whose one "orders" list read without a fault: the stream and the
  // whole-document reader agree. (A key spelled with escapes, or given twice, is read by the
  // parser but not by the stream's byte-level look at the keys.)
  const auto first = text.find("orders");
  if (reader.format() == StreamFormat::RestOrders && clean &&
      !service::sync::json_scan::find_failure(text, kMaxDepth) &&
      text.find("orders", first + 1) == std::string::npos && text.find('\\') == std::string::npos) {
    const auto whole = read_orders(text);
    FUZZ_CHECK(whole.has_value());
    FUZZ_CHECK(*whole == orders);
  }
  return 0;
}
