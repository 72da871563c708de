// read_fulfillment and read_fulfillments on any bytes: fulfillments with global ids, or a located
// error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "shopify_json_fuzz.hpp"

using namespace service::sync::shopify_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The single and list readers take the same bytes, and each result is judged by itself: one may
  // accept what the other refuses, and nothing here compares them.
  const auto one = read_fulfillment(input);
  if (one) {
    shopify_json_fuzz::check_sound(input);
    shopify_json_fuzz::check_fulfillment(*one);
  } else {
    shopify_json_fuzz::check_error(input, one.error());
  }
  const auto list = read_fulfillments(input);
  if (list) {
    shopify_json_fuzz::check_sound(input);
    // An empty list passes with no further check, as the input has already been found sound.
    for (const auto& fulfillment : *list) shopify_json_fuzz::check_fulfillment(fulfillment);
  } else {
    shopify_json_fuzz::check_error(input, list.error());
  }
  return 0;
}
