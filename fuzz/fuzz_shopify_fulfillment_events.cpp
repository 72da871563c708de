// read_fulfillment_events on any bytes: events with global ids, or a located error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "shopify_json_fuzz.hpp"

using namespace service::sync::shopify_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto events = read_fulfillment_events(input);
  if (events) {
    shopify_json_fuzz::check_sound(input);
    // An empty list counts as a successful read only when the text names the key, so {} must come
    // back as an error and not as zero events.
    FUZZ_CHECK(!events->empty() || input.find("fulfillment_events") != std::string_view::npos);
    for (const auto& event : *events) {
      FUZZ_CHECK(event.id.starts_with("gid://shopify/FulfillmentEvent/"));
    }
  } else {
    // Given the same bytes, so the reported offset can be compared with the scanner's.
    shopify_json_fuzz::check_error(input, events.error());
  }
  return 0;
}
