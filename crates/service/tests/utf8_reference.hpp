// The UTF-8 check one code point at a time through utf8proc, as the library made it before ASCII
// runs were taken a word at a time: the reference that the faster check must agree with on every
// input, in its tests and in the benchmark that compares the two.
#pragma once

#include <utf8proc.h>

#include <cstddef>
#include <string_view>

namespace service::detail {

inline bool valid_by_code_points(std::string_view text) {
  while (!text.empty()) {
    utf8proc_int32_t code_point = 0;
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                   static_cast<utf8proc_ssize_t>(text.size()), &code_point);
    if (length <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

}  // namespace service::detail
