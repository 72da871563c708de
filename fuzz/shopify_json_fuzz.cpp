#include "shopify_json_fuzz.hpp"

#include "fuzz_check.hpp"
#include "sync/json_scan.hpp"
#include "unicode.hpp"

namespace shopify_json_fuzz {

using namespace service::sync::shopify_json;

namespace {

// The readers skip a byte order mark at the start; the scanner sees the document after it.
std::size_t byte_order_mark(std::string_view input) {
  return input.starts_with("\xEF\xBB\xBF") ? 3 : 0;
}

}  // namespace

void check_error(std::string_view input, const ReadError& error) {
  FUZZ_CHECK(error.offset <= input.size());
  FUZZ_CHECK(!error.detail.empty());
  const std::size_t skipped = byte_order_mark(input);
  switch (error.kind) {
    case ReadErrorKind::Empty:
    case ReadErrorKind::Syntax:
    case ReadErrorKind::InvalidUtf8:
    case ReadErrorKind::TooDeep:
    case ReadErrorKind::NumberTooLarge: {
      // The parser refused the document; the scanner must say where.
      const auto failure = service::sync::json_scan::find_failure(input.substr(skipped), kMaxDepth);
      FUZZ_CHECK(failure.has_value());
      FUZZ_CHECK(failure->offset + skipped == error.offset);
      break;
    }
    case ReadErrorKind::WrongType:
    case ReadErrorKind::MissingField:
    case ReadErrorKind::UnknownParent: check_sound(input); break;
    // Only the order stream keeps a temporary file; a payload reader never reports one failing.
    case ReadErrorKind::SpillFailed: FUZZ_CHECK(false); break;
  }
}

void check_sound(std::string_view input) {
  input.remove_prefix(byte_order_mark(input));
  FUZZ_CHECK(!service::sync::json_scan::find_failure(input, kMaxDepth).has_value());
  FUZZ_CHECK(service::detail::is_valid_utf8(input));
}

void check_fulfillment(const ShopifyFulfillment& fulfillment) {
  FUZZ_CHECK(fulfillment.id.starts_with("gid://shopify/Fulfillment/"));
  for (const auto& product : fulfillment.product_ids) {
    FUZZ_CHECK(product.starts_with("gid://shopify/Product/"));
  }
}

void check_order(const Order& order) {
  // One spelling per order: its id is its number's digits, never with zeros in front.
  FUZZ_CHECK(order.numeric_id != 0);
  FUZZ_CHECK(order.id == "gid://shopify/Order/" + std::to_string(order.numeric_id));
  for (const LineItem& item : order.line_items) {
    FUZZ_CHECK(item.id.starts_with("gid://shopify/LineItem/"));
    FUZZ_CHECK(!item.product_id || item.product_id->starts_with("gid://shopify/Product/"));
  }
  for (const auto& fulfillment : order.fulfillments) check_fulfillment(fulfillment);
}

}  // namespace shopify_json_fuzz
