#include "unicode.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>
#include <utility>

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

// How a code point takes part in the Final_Sigma context. Case-ignorable wins over cased for the
// few characters that are both (U+0345, the modifier letters): that is how ICU scans the context.
enum class CaseContext { kOther, kCased, kIgnorable };

// Word_Break MidLetter, MidNumLet and Single_Quote: case-ignorable although they are punctuation.
bool is_mid_word_punctuation(utf8proc_int32_t code_point) noexcept {
  switch (code_point) {
    case 0x0027:
    case 0x002e:
    case 0x003a:
    case 0x00b7:
    case 0x0387:
    case 0x055f:
    case 0x05f4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xfe13:
    case 0xfe52:
    case 0xfe55:
    case 0xff07:
    case 0xff0e:
    case 0xff1a: return true;
    default: return false;
  }
}

CaseContext case_context(utf8proc_int32_t code_point,
                         const utf8proc_property_t& property) noexcept {
  switch (property.category) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK: return CaseContext::kIgnorable;
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT: return CaseContext::kCased;
    default: break;
  }
  if (is_mid_word_punctuation(code_point)) return CaseContext::kIgnorable;
  // Cased characters outside Lu, Ll and Lt (Roman numerals, circled letters, ª, 🄰) all carry a
  // case mapping in utf8proc's data: those of Other_Lowercase and Other_Uppercase without one are
  // recorded as mapping to themselves, which is what utf8proc_islower and utf8proc_isupper read.
  if (property.lowercase_seqindex != UINT16_MAX || property.uppercase_seqindex != UINT16_MAX) {
    return CaseContext::kCased;
  }
  return CaseContext::kOther;
}

CaseContext ascii_case_context(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return CaseContext::kCased;
  // ' . : are mid-word punctuation, ^ and ` modifier symbols (Sk).
  if (c == '\'' || c == '.' || c == ':' || c == '^' || c == '`') return CaseContext::kIgnorable;
  return CaseContext::kOther;
}

// The context class of the code point at the start of `text` and its length in bytes; an invalid
// byte counts as one byte of kOther.
std::pair<CaseContext, std::size_t> next_case_context(std::string_view text) noexcept {
  if (static_cast<unsigned char>(text[0]) < 0x80) return {ascii_case_context(text[0]), 1};
  utf8proc_int32_t code_point = 0;
  auto length =
      utf8proc_iterate(bytes(text), static_cast<utf8proc_ssize_t>(text.size()), &code_point);
  if (length <= 0) return {CaseContext::kOther, 1};
  return {case_context(code_point, *utf8proc_get_property(code_point)),
          static_cast<std::size_t>(length)};
}

// Final_Sigma's look-ahead: `rest` does not go on, past case-ignorable characters, to a cased one.
bool ends_word(std::string_view rest) noexcept {
  while (!rest.empty()) {
    auto [context, length] = next_case_context(rest);
    if (context != CaseContext::kIgnorable) return context != CaseContext::kCased;
    rest.remove_prefix(length);
  }
  return true;
}

void append_code_point(std::string& out, utf8proc_int32_t code_point) {
  utf8proc_uint8_t encoded[4];
  auto length = utf8proc_encode_char(code_point, encoded);
  out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Whether a cased letter came last, case-ignorable characters skipped: Final_Sigma's look-back.
  bool after_cased = false;
  while (!text.empty()) {
    char c = text[0];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      CaseContext context = ascii_case_context(c);
      if (context != CaseContext::kIgnorable) after_cased = context == CaseContext::kCased;
      text.remove_prefix(1);
      continue;
    }
    utf8proc_int32_t code_point = 0;
    auto length =
        utf8proc_iterate(bytes(text), static_cast<utf8proc_ssize_t>(text.size()), &code_point);
    if (length <= 0) {
      out.push_back(c);
      after_cased = false;
      text.remove_prefix(1);
      continue;
    }
    std::string_view encoded = text.substr(0, static_cast<std::size_t>(length));
    text.remove_prefix(encoded.size());
    const utf8proc_property_t& property = *utf8proc_get_property(code_point);
    if (code_point == 0x0130) {
      out.append("i\xcc\x87");  // i + COMBINING DOT ABOVE
    } else if (code_point == 0x03a3) {
      out.append(after_cased && ends_word(text) ? "\xcf\x82" : "\xcf\x83");  // ς or σ
    } else if (property.lowercase_seqindex != UINT16_MAX) {
      append_code_point(out, utf8proc_tolower(code_point));
    } else {
      out.append(encoded);
    }
    CaseContext context = case_context(code_point, property);
    if (context != CaseContext::kIgnorable) after_cased = context == CaseContext::kCased;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    // Most texts the store reads and writes are ASCII throughout: eight bytes at a time while
    // none has its high bit set, then code point by code point up to the next ASCII run.
    std::uint64_t word = 0;
    while (text.size() >= sizeof word) {
      std::memcpy(&word, text.data(), sizeof word);
      if ((word & 0x8080808080808080) != 0) break;
      text.remove_prefix(sizeof word);
    }
    if (text.empty()) break;
    if (static_cast<unsigned char>(text[0]) < 0x80) {
      text.remove_prefix(1);
      continue;
    }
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
