// Assertions for check cases. A failed check throws `CaseFailure`, which the runner catches and
// reports with the check's source position; the case's other objects unwind normally.
//
//   CHECK(rows.empty());
//   CHECK(count == 2, "two edits should be queued");
//   CHECK_EQ(status, std::optional<std::string>("Packing"));
//   auto store = check_runner::expect_ok(open_in_memory(), "open_in_memory");
//   auto unit = check_runner::expect_some(std::move(maybe_unit), "should exist");
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <iomanip>
#include <optional>
#include <ostream>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace check_runner {

// What a failed check throws. Not derived from std::exception so that a case cannot swallow it
// by accident with a generic handler.
struct CaseFailure {
  std::string message;
  std::source_location where;
};

[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

namespace detail {

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) {
  out << value;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Range = requires(const T& value) {
  value.begin();
  value.end();
}
&&!std::convertible_to<T, std::string_view>;

}  // namespace detail

// The debug form used in failure reports: texts quoted, absent values as None, lists in brackets,
// anything else through its operator<<.
template <class T>
void write_debug(std::ostream& out, const T& value) {
  if constexpr (std::convertible_to<const T&, std::string_view>) {
    out << std::quoted(std::string_view(value));
  } else if constexpr (std::same_as<T, bool>) {
    out << (value ? "true" : "false");
  } else if constexpr (std::same_as<T, std::nullopt_t>) {
    out << "None";
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      out << "Some(";
      write_debug(out, *value);
      out << ')';
    } else {
      out << "None";
    }
  } else if constexpr (detail::Range<T>) {
    out << '[';
    bool first = true;
    for (const auto& element : value) {
      out << (first ? "" : ", ");
      write_debug(out, element);
      first = false;
    }
    out << ']';
  } else if constexpr (detail::Streamable<T>) {
    out << value;
  } else {
    out << "<value of unprintable type>";
  }
}

template <class T>
[[nodiscard]] std::string debug_string(const T& value) {
  std::ostringstream out;
  write_debug(out, value);
  return out.str();
}

namespace detail {

[[noreturn]] void fail_equality(std::string left, std::string right, std::string_view message,
                                std::source_location where);

template <class L, class R>
void check_equal(const L& left, const R& right, std::source_location where,
                 std::string_view message = {}) {
  if (!(left == right)) {
    fail_equality(debug_string(left), debug_string(right), message, where);
  }
}

inline void check_true(bool holds, std::string_view condition, std::source_location where,
                       std::string_view message = {}) {
  if (!holds) {
    fail(message.empty() ? "assertion failed: " + std::string(condition) : std::string(message),
         where);
  }
}

}  // namespace detail

// A required step: the success value, or the case fails with "LABEL: <error's debug form>".
template <class T, class E>
T expect_ok(std::expected<T, E> result, std::string_view label,
            std::source_location where = std::source_location::current()) {
  if (!result) fail(std::string(label) + ": " + debug_string(result.error()), where);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// As expect_ok, without a label of the case's own.
template <class T, class E>
T unwrap(std::expected<T, E> result, std::source_location where = std::source_location::current()) {
  if (!result) fail("expected a success, got the error " + debug_string(result.error()), where);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A value that must be present: the value, or the case fails with LABEL.
template <class T>
T expect_some(std::optional<T> value, std::string_view label,
              std::source_location where = std::source_location::current()) {
  if (!value) fail(std::string(label), where);
  return std::move(*value);
}

// As expect_some, without a label of the case's own.
template <class T>
T unwrap(std::optional<T> value, std::source_location where = std::source_location::current()) {
  if (!value) fail("expected a value, got None", where);
  return std::move(*value);
}

}  // namespace check_runner

// CHECK(condition) or CHECK(condition, "message"): the message, when given, replaces the
// condition's text in the report.
#define CHECK(condition, ...)                                                  \
  ::check_runner::detail::check_true(static_cast<bool>(condition), #condition, \
                                     ::std::source_location::current() __VA_OPT__(, ) __VA_ARGS__)

// CHECK_EQ(left, right) or CHECK_EQ(left, right, "message"): reports both debug forms.
#define CHECK_EQ(left, right, ...)     \
  ::check_runner::detail::check_equal( \
      (left), (right), ::std::source_location::current() __VA_OPT__(, ) __VA_ARGS__)
