// The shipment projection over random fulfillment lists and tracking events; every warning it
// writes must be one line that outside text cannot break.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "service/diagnostics.hpp"
#include "service/sync/shopify_projection.hpp"
#include "unicode.hpp"

using namespace service::sync::shopify_projection;

namespace {

// Any drawn status outside this table adds one to the warning count expected below, so the table
// has to match the statuses derive_shipment_projection accepts without a warning; a difference in
// either direction fails that count check.
constexpr std::array<std::string_view, 9> kKnownStatuses{
    "delivered",     "in_transit", "out_for_delivery", "attempted_delivery", "ready_for_pickup",
    "label_printed", "failure",    "label_purchased",  "confirmed"};

// The sink callback captures nothing, since the unary plus turns it into a plain function pointer,
// so the lines it collects need static storage. They outlive a run, which is why each run clears
// them before projecting.
std::vector<std::string>& warnings() {
  static std::vector<std::string> lines;
  return lines;
}

// No control character may reach the line: C0 and DEL as bytes, C1 and U+2028/U+2029 as their
// UTF-8 forms.
bool is_one_clean_line(std::string_view line) {
  // Only the final newline is stripped; one left anywhere else is below 0x20 and fails the loop.
  if (line.empty() || line.back() != '\n') return false;
  line.remove_suffix(1);
  if (!service::detail::is_valid_utf8(line)) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // At the last byte next is 0, which cannot fall in the C1 range. U+0085, bytes C2 85, is
    // refused, while U+00A0, bytes C2 A0, passes.
    const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) return false;
    if (line.substr(i, 3) == "\xe2\x80\xa8" || line.substr(i, 3) == "\xe2\x80\xa9") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<ShopifyFulfillment> fulfillments;
  std::vector<TrackingEvent> events;
  std::size_t product_ids = 0;
  std::size_t unknown = 0;
  bool delivered = false;
  while (input.remaining_bytes() > 0 && fulfillments.size() < 32) {
    ShopifyFulfillment fulfillment{
        input.ConsumeRandomLengthString(8), input.ConsumeRandomLengthString(8), std::nullopt, {}};
    if (input.ConsumeBool()) {
      fulfillment.shipment_status = input.ConsumeBool()
                                        ? std::string(input.PickValueInArray(kKnownStatuses))
                                        : input.ConsumeRandomLengthString(40);
      // Tests the value, not the branch that drew it, because a random string can spell a known
      // status. Repeats count again: two fulfillments with the same unknown status expect two
      // warnings, and an absent status expects none.
      unknown +=
          std::ranges::find(kKnownStatuses, *fulfillment.shipment_status) == kKnownStatuses.end();
      delivered = delivered || fulfillment.shipment_status == "delivered";
    }
    for (auto ids = input.ConsumeIntegralInRange<int>(0, 3); ids > 0; --ids) {
      fulfillment.product_ids.push_back(input.ConsumeRandomLengthString(8));
    }
    product_ids += fulfillment.product_ids.size();
    // Reads fulfillment.id, so it must come before the move on the next line.
    events.push_back({fulfillment.id, input.ConsumeRandomLengthString(16)});
    fulfillments.push_back(std::move(fulfillment));
  }

  warnings().clear();
  ShipmentProjection projection;
  {
    service::ScopedWarningSink sink(+[](std::string_view line) { warnings().emplace_back(line); });
    projection = derive_shipment_projection(fulfillments);
  }
  const std::string& status = projection.shipment_status.value();
  FUZZ_CHECK(status == "Preparing" || status == "Packing" || status == "In Transit" ||
             status == "Delivered");
  // Comparing the two bools checks both directions: no fulfillments must give "Preparing", and one
  // or more must not.
  FUZZ_CHECK((status == "Preparing") == fulfillments.empty());
  // One-way check: a delivered fulfillment forces "Delivered", whatever statuses accompany it.
  FUZZ_CHECK(!delivered || status == "Delivered");
  // The expected total is a plain sum, so an id listed by two fulfillments has to appear twice.
  FUZZ_CHECK(projection.product_ids.size() == product_ids);
  FUZZ_CHECK(warnings().size() == unknown);
  for (const std::string& line : warnings()) {
    FUZZ_CHECK(line.starts_with("[shipment_projection] Unrecognized shipment_status: "));
    FUZZ_CHECK(is_one_clean_line(line));
  }

  auto state = normalize_tracking_state(events);
  FUZZ_CHECK(state.has_value() == !events.empty());
  FUZZ_CHECK(!state || *state == "Delivered" || *state == "In Transit" || *state == "Packing" ||
             *state == "Unknown");
  return 0;
}
