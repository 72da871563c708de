#include "unicode.hpp"

#include <utf8proc.h>

namespace service::detail {
namespace {

const utf8proc_uint8_t* bytes(std::string_view text) noexcept {
  return reinterpret_cast<const utf8proc_uint8_t*>(text.data());
}

bool is_white_space(utf8proc_int32_t code_point) noexcept {
  if ((code_point >= 0x09 && code_point <= 0x0d) || code_point == 0x85) return true;
  switch (utf8proc_category(code_point)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
}

// Length of the code point that starts at `text`, or 0 when it is not white space.
std::size_t white_space_length(std::string_view text) noexcept {
  utf8proc_int32_t code_point = 0;
  auto length =
      utf8proc_iterate(bytes(text), static_cast<utf8proc_ssize_t>(text.size()), &code_point);
  if (length <= 0 || !is_white_space(code_point)) return 0;
  return static_cast<std::size_t>(length);
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    utf8proc_int32_t code_point = 0;
    auto length =
        utf8proc_iterate(bytes(text), static_cast<utf8proc_ssize_t>(text.size()), &code_point);
    if (length <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  while (std::size_t length = white_space_length(text)) text.remove_prefix(length);
  // From the end: step back over continuation bytes to the start of the last code point.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t length = white_space_length(text.substr(start));
    if (length != text.size() - start) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace service::detail
