/*
 * Builds the API's not-found and conflict errors with their message wording, and prints errors in
 * a debug form in which the error's printer relies on the kind's.
 */
#include "service/api/api_error.hpp"

#include <ostream>
#include <string>
#include <utility>

#include "api/error_messages.hpp"
#include "debug_format.hpp"

namespace service::api {

std::ostream& operator<<(std::ostream& out, ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::NotFound: return out << "NotFound";
    case ApiErrorKind::Conflict: return out << "Conflict";
    case ApiErrorKind::Unavailable: return out << "Unavailable";
  }
  // Reached by a value that no case names, so 7 prints as "ApiErrorKind(7)"; with no default
  // label, compilers can warn when a new enumerator lacks a case.
  return out << "ApiErrorKind(" << static_cast<int>(kind) << ')';
}

std::ostream& operator<<(std::ostream& out, const ApiError& error) {
  out << error.kind << '(';
  detail::write_debug(out, error.message);
  return out << ')';
}

}  // namespace service::api

namespace service::detail {

// Copies both views into the message: "card" and "c1" give "card c1 not found".
api::ApiError not_found_error(std::string_view what, std::string_view id) {
  std::string message(what);
  message.append(" ").append(id).append(" not found");
  return {api::ApiErrorKind::NotFound, std::move(message)};
}

// With expected 3 and actual 4, "card" and "c1" give "card c1 version conflict: expected 3 got 4".
api::ApiError conflict_error(std::string_view what, std::string_view id,
                             const db::repository::VersionConflict& refused) {
  std::string message(what);
  message.append(" ")
      .append(id)
      .append(" version conflict: expected ")
      .append(std::to_string(refused.expected))
      .append(" got ")
      .append(std::to_string(refused.actual));
  return {api::ApiErrorKind::Conflict, std::move(message)};
}

}  // namespace service::detail
