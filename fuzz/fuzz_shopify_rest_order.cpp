// read_order on any bytes: an order whose ids are all global ids, or a located error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "shopify_json_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto order = service::sync::shopify_json::read_order(input);
  if (order) {
    shopify_json_fuzz::check_sound(input);
    shopify_json_fuzz::check_order(*order);
  } else {
    shopify_json_fuzz::check_error(input, order.error());
  }
  FUZZ_CHECK(service::sync::shopify_json::read_order(input) == order);
  return 0;
}
