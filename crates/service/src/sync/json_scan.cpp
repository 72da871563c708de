/*
 * Checks JSON text and finds the places of values in it by byte offset, without building a
 * document. Checker walks the text once with its own stack and reports the first failure with its
 * position. value_end, locate and members_ignoring_ranges then step over values by counting
 * brackets and quotes; they do not check the grammar themselves, so the text should have passed
 * the checker, which members_ignoring_ranges runs on its own.
 */
#include "sync/json_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace service::sync::json_scan {
namespace {

// A checker without recursion: a hostile document nests as deep as it likes.
class Checker {
 public:
  // With check_ranges false a number of any size passes as long as it is well formed.
  Checker(std::string_view text, std::size_t max_depth, bool check_ranges = true)
      : text_(text), max_depth_(max_depth), check_ranges_(check_ranges) {}

  // Alternates between two states: a value is expected, or one has just ended. Returns none when
  // the text is exactly one JSON value with optional space around it.
  std::optional<Failure> run() {
    skip_space();
    if (at_ == text_.size()) return Failure{Problem::Empty, 0, "no JSON value"};
    // Each container on the stack: '{' or '['.
    std::vector<char> open;
    bool expect_value = true;
    while (true) {
      if (expect_value) {
        skip_space();
        if (at_ == text_.size()) return syntax("the document ends where a value must be");
        const char c = text_[at_];
        if (c == '{' || c == '[') {
          // Tested before the push, so max_depth_ is the greatest number of open containers: with
          // 2, [[1]] passes and [[[1]]] fails at offset 2, the third bracket.
          if (open.size() >= max_depth_) {
            return Failure{Problem::TooDeep, at_,
                           "nested deeper than " + std::to_string(max_depth_) + " levels"};
          }
          open.push_back(c);
          ++at_;
          skip_space();
          // An empty container is closed here, since the loop would otherwise demand a value after
          // the bracket. It then counts as a finished value.
          if (at_ < text_.size() && text_[at_] == (c == '{' ? '}' : ']')) {
            open.pop_back();
            ++at_;
          } else if (c == '{') {
            // The first key is read here and later ones after their comma. The continue leaves
            // expect_value true for the member's value.
            if (auto failure = member_key()) return failure;
            continue;
          } else {
            continue;
          }
        } else if (auto failure = scalar()) {
          return failure;
        }
        expect_value = false;
      }
      // After a value: a comma, the end of its container, or the end of the document.
      skip_space();
      // The outermost value is complete, so only space may have followed it.
      if (open.empty()) {
        if (at_ != text_.size()) return syntax("text after the end of the document");
        return std::nullopt;
      }
      if (at_ == text_.size()) return syntax("the document ends inside an object or array");
      const char c = text_[at_];
      if (c == ',') {
        ++at_;
        // Reading the key right after the comma refuses {"a":1,}. In an array the same slip, [1,],
        // is caught by scalar, which finds no value at the bracket.
        if (open.back() == '{') {
          skip_space();
          if (auto failure = member_key()) return failure;
        }
        expect_value = true;
      } else if (c == (open.back() == '{' ? '}' : ']')) {
        ++at_;
        open.pop_back();
      } else {
        return syntax(open.back() == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

 private:
  // Reports the current offset, so callers must not have moved at_ past the fault.
  Failure syntax(std::string detail) const { return Failure{Problem::Syntax, at_, detail}; }

  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }

  // A key and its colon; leaves at_ where the member's value may start.
  std::optional<Failure> member_key() {
    if (at_ == text_.size()) return syntax("the document ends where a key must be");
    if (text_[at_] != '"') return syntax("expected a key in double quotes");
    if (auto failure = string()) return failure;
    skip_space();
    if (at_ == text_.size() || text_[at_] != ':') return syntax("expected ':' after a key");
    ++at_;
    return std::nullopt;
  }

  // Needs at_ inside the text. What follows a literal or number is not examined here: in truex the
  // x is refused by run, which wants a comma, a closing bracket or the end.
  std::optional<Failure> scalar() {
    const char c = text_[at_];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view literal : {"true", "false", "null"}) {
      if (text_.substr(at_, literal.size()) == literal) {
        at_ += literal.size();
        return std::nullopt;
      }
    }
    // Some editors put one at the start of a file; anywhere else it is no JSON.
    if (text_.substr(at_, 3) == "\xEF\xBB\xBF")
      return syntax("a byte order mark where a value must be");
    return syntax("expected a value");
  }

  static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // The length of the UTF-8 sequence at at_, or 0 when it is not one (overlong forms, surrogates
  // and code points above U+10FFFF are not).
  std::size_t utf8_length() const {
    const auto byte = [&](std::size_t i) {
      // Past the end it reads as 0, which is no continuation byte, so a sequence cut off by the
      // end of the text gives length 0.
      return at_ + i < text_.size() ? static_cast<unsigned char>(text_[at_ + i]) : 0u;
    };
    const unsigned lead = byte(0);
    const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0u) == 0x80u; };
    if (lead < 0x80) return 1;
    // Leads 0xC0 and 0xC1 could only begin overlong forms, so they fall through to 0 with stray
    // continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
      const unsigned second = byte(1);
      // E0 80 80 would spell U+0000 in three bytes, and ED A0 80 would be the surrogate U+D800;
      // limiting the second byte rules out both groups.
      if (lead == 0xE0 && second < 0xA0) return 0;
      if (lead == 0xED && second > 0x9F) return 0;
      return continuation(1) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
      const unsigned second = byte(1);
      // The same for four bytes: below 0x90 the form is overlong, and F4 90 80 80 would be
      // U+110000.
      if (lead == 0xF0 && second < 0x90) return 0;
      if (lead == 0xF4 && second > 0x8F) return 0;
      return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
  }

  // The code unit of the \\uXXXX escape at `at`; none when there is none.
  std::optional<unsigned> escaped_unit(std::size_t at) const {
    if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      if (!is_hex(text_[i])) return std::nullopt;
      const char c = text_[i];
      unit = unit * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return unit;
  }

  // Starts on the opening quote and leaves at_ just past the closing one. Serves keys and values
  // alike.
  std::optional<Failure> string() {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return std::nullopt;
      }
      if (c < 0x20) return syntax("a control character inside a string");
      if (c == '\\') {
        // A backslash as the last byte has nothing to escape; leaving the loop reports it as an
        // unfinished string.
        if (at_ + 1 >= text_.size()) break;
        const char escaped = text_[at_ + 1];
        if (escaped == 'u') {
          const auto unit = escaped_unit(at_);
          if (!unit) return syntax("a \\u escape without four hex digits");
          // UTF-16 surrogates come in pairs, high then low; the parser refuses a lone one.
          if (*unit >= 0xDC00 && *unit <= 0xDFFF) return syntax("a lone low surrogate escape");
          if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            const auto low = escaped_unit(at_ + 6);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
              return syntax("a high surrogate escape without its low surrogate");
            }
            at_ += 6;
          }
          at_ += 6;
        } else if (std::string_view("\"\\/bfnrt").find(escaped) != std::string_view::npos) {
          at_ += 2;
        } else {
          return syntax("an unknown escape in a string");
        }
        continue;
      }
      const std::size_t length = utf8_length();
      if (length == 0) return Failure{Problem::InvalidUtf8, at_, "bytes that are not UTF-8"};
      at_ += length;
    }
    return syntax("the document ends inside a string");
  }

  // Reads the longest number at at_, then tests whether it fits the type it would be stored in.
  std::optional<Failure> number() {
    const std::size_t start = at_;
    const auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    if (text_[at_] == '-') ++at_;
    const std::size_t int_start = at_;
    const std::size_t int_digits = digits();
    if (int_digits == 0) return syntax("a number without digits");
    // Looks at the first digit after any minus sign, so -01 is refused as 01 is, while 0 and 0.5
    // pass. The failure points at the start of the number.
    if (int_digits > 1 && text_[int_start] == '0') {
      return Failure{Problem::Syntax, start, "a number with a leading zero"};
    }
    bool integer = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      integer = false;
      if (digits() == 0) return syntax("a number without digits after its point");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      integer = false;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) return syntax("a number without digits in its exponent");
    }
    const std::string_view token = text_.substr(start, at_ - start);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    bool fits = false;
    // Negative integers must fit int64_t and the others uint64_t, so 18446744073709551615 still
    // passes and one more does not.
    if (integer && token.front() == '-') {
      std::int64_t value = 0;
      fits = std::from_chars(first, last, value).ec == std::errc{};
    } else if (integer) {
      std::uint64_t value = 0;
      fits = std::from_chars(first, last, value).ec == std::errc{};
    } else {
      // strtod rather than from_chars: mingw-w64's libstdc++ 12 lacks the floating-point one.
      const std::string copy(token);
      char* end = nullptr;
      const double value = std::strtod(copy.c_str(), &end);
      // An overflow such as 1e400 comes back as plus or minus HUGE_VAL and is refused; a number
      // too small for a double becomes zero or nearly so and passes.
      fits = value < HUGE_VAL && value > -HUGE_VAL;
    }
    if (!fits && check_ranges_) {
      return Failure{Problem::NumberTooLarge, start,
                     integer ? "an integer that does not fit in 64 bits"
                             : "a number outside the range of a double"};
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t max_depth_;
  bool check_ranges_ = true;
  // The byte offset of the next unread character.
  std::size_t at_ = 0;
};

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

}  // namespace

std::optional<Failure> find_failure(std::string_view text, std::size_t max_depth) {
  return Checker(text, max_depth).run();
}

// The offset just past the value that begins at start. at_end says that text is complete: then the
// result is never none, and an unfinished value ends with the text. Without it, none means that
// more text is needed.
std::optional<std::size_t> value_end(std::string_view text, std::size_t start, bool at_end) {
  std::size_t at = start;
  if (at >= text.size()) return at_end ? std::optional(text.size()) : std::nullopt;
  const char first = text[at];
  if (first != '{' && first != '[' && first != '"') {
    while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != ']' &&
           text[at] != '}') {
      ++at;
    }
    // A number or literal that touches the end may go on in the text still to come: 12 could
    // become 123.
    if (at == text.size() && !at_end) return std::nullopt;
    return at;
  }
  std::size_t depth = 0;
  bool in_string = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++at;
      } else if (c == '"') {
        in_string = false;
        // At depth 0 the string is the value itself; deeper down it is only part of one. Brackets
        // inside strings are never counted.
        if (depth == 0) return at + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Closes the container that was opened first. In {"a":[1]} the depth goes 1, 2, 1, and the
      // last brace at offset 8 gives 9.
      if (depth <= 1) return at + 1;
      --depth;
    }
  }
  if (!at_end) return std::nullopt;
  return text.size();
}

// None for text that fails the check or whose value is not an object; an empty object gives an
// empty list. Members keep their order, repeated keys included, and escapes in keys stay as
// written.
std::optional<std::vector<Member>> members_ignoring_ranges(std::string_view text,
                                                           std::size_t max_depth) {
  if (Checker(text, max_depth, false).run()) return std::nullopt;
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  std::vector<Member> members;
  at = skip_space(text, at + 1);
  while (at < text.size() && text[at] != '}') {
    const std::size_t key_end = *value_end(text, at, true);
    // Cuts off both quotes: in {"a": 1} the key starts at 1 and ends at 4, leaving one character
    // from offset 2.
    const std::string_view key = text.substr(at + 1, key_end - at - 2);
    at = skip_space(text, skip_space(text, key_end) + 1);  // past the colon
    const std::size_t end = *value_end(text, at, true);
    members.push_back({key, text.substr(at, end - at)});
    at = skip_space(text, end);
    if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
  }
  return members;
}

// Follows one index per level and returns the offset where the value begins; in an object the
// index counts members. For {"a":1,"b":[5]} the positions 1, 0 lead to the bracket at 11 and then
// to 12. No positions give the outermost value.
std::optional<std::size_t> locate(std::string_view text, std::span<const std::size_t> positions) {
  std::size_t at = skip_space(text, 0);
  for (const std::size_t position : positions) {
    // A step into a scalar has nowhere to go.
    if (at >= text.size() || (text[at] != '{' && text[at] != '[')) return std::nullopt;
    const bool object = text[at] == '{';
    at = skip_space(text, at + 1);
    for (std::size_t i = 0;; ++i) {
      // The container ended before the wanted position.
      if (at >= text.size() || text[at] == '}' || text[at] == ']') return std::nullopt;
      if (object) {
        const auto key_end = value_end(text, at, true);
        at = skip_space(text, skip_space(text, *key_end) + 1);  // past the colon
      }
      if (i == position) break;
      const auto end = value_end(text, at, true);
      at = skip_space(text, *end);
      if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
    }
  }
  return at;
}

}  // namespace service::sync::json_scan
