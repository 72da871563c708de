// UTF-8 validation, full lower-casing and White_Space trimming on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "unicode.hpp"

using service::detail::is_valid_utf8;
using service::detail::to_lower_full;
using service::detail::trim_white_space;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = is_valid_utf8(text);

  const std::string lower = to_lower_full(text);
  // The longest mapping, U+0130 to "i" and U+0307, turns two bytes into three.
  FUZZ_CHECK(lower.size() <= 3 * text.size());
  if (valid) FUZZ_CHECK(is_valid_utf8(lower));
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    FUZZ_CHECK(lower.size() == text.size());
    FUZZ_CHECK(to_lower_full(lower) == lower);
  }

  const std::string_view trimmed = trim_white_space(text);
  FUZZ_CHECK(trimmed.data() >= text.data() &&
             trimmed.data() + trimmed.size() <= text.data() + text.size());
  FUZZ_CHECK(trim_white_space(trimmed) == trimmed);
  if (valid) FUZZ_CHECK(is_valid_utf8(trimmed));
  return 0;
}
