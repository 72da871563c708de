// The library's Unicode text helpers, all over UTF-8 and all backed by utf8proc.
#pragma once

#include <string>
#include <string_view>

namespace service::detail {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// `text` without the white space at both ends, white space in the Unicode sense: categories Zs,
// Zl and Zp plus U+0009 to U+000D and U+0085. Invalid UTF-8 is never trimmed away.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// `text` in lower case by the full Unicode mapping that ICU applies in its root locale: each code
// point's simple lower-case mapping, except U+0130 (to "i" and U+0307) and capital sigma, which
// becomes final sigma at the end of a word (Final_Sigma: after a cased letter and not before one,
// case-ignorable characters skipped on both sides) and small sigma elsewhere. Bytes that are not
// valid UTF-8 pass through unchanged.
[[nodiscard]] std::string to_lower_full(std::string_view text);

}  // namespace service::detail
