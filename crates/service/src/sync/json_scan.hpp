// A byte-level look at JSON text, for what the parser does not say: where a document that the
// parser refused goes wrong, where the value at a path of member and element positions starts,
// and where a value ends in input that arrives a piece at a time. Only error paths and the
// splitting of a streamed order list use it; records are read by the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace service::sync::json_scan {

enum class Problem { Empty, Syntax, InvalidUtf8, TooDeep, NumberTooLarge };

struct Failure {
  Problem problem = Problem::Syntax;
  std::size_t offset = 0;
  std::string detail;
};

// The first place where `text` stops being one JSON value (white space around it allowed) with
// at most `max_depth` levels of nesting, in which every number fits a 64-bit integer (or, with a
// fraction or exponent, a double); none for a sound document.
[[nodiscard]] std::optional<Failure> find_failure(std::string_view text, std::size_t max_depth);

// One member of an object as it is written: the key between its quotes (escapes as they are)
// and the value's own text.
struct Member {
  std::string_view key;
  std::string_view value;
};

// The members of `text` when it is one object that find_failure would pass if no number were
// out of range: a document the parser refuses for a number alone can still say what it is.
[[nodiscard]] std::optional<std::vector<Member>> members_ignoring_ranges(std::string_view text,
                                                                         std::size_t max_depth);

// The offset of the value reached from the document's root by `positions`: each one the
// position of a member in an object or of an element in an array. `text` must be sound JSON;
// none when a position is not there.
[[nodiscard]] std::optional<std::size_t> locate(std::string_view text,
                                                std::span<const std::size_t> positions);

// Where the value that starts at `text[start]` (no white space before it) ends: one past its last
// byte. None when `text` ends first and `at_end` is false (more input may complete it); at the end
// of the input a cut-off value ends at text.size(), and the parser then says what is wrong.
// Structure is only counted, not checked.
[[nodiscard]] std::optional<std::size_t> value_end(std::string_view text, std::size_t start,
                                                   bool at_end);

[[nodiscard]] inline bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace service::sync::json_scan
