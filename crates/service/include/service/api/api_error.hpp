// The error of the service API: what went wrong, as a kind the caller can branch on, and a
// message naming the item, package or recipient concerned.
//
//   if (!result && result.error().kind == ApiErrorKind::NotFound) { ... }
//   std::cout << result.error();  // NotFound("item x not found")
#pragma once

#include <iosfwd>
#include <string>

namespace service::api {

enum class ApiErrorKind {
  NotFound,     // the addressed item, package or recipient is not stored
  Conflict,     // the repository refused a versioned write
  Unavailable,  // a backing service cannot be reached; nothing produces it yet
};

// Every API failure carries one message, so the kinds share one record rather than a variant.
struct ApiError {
  ApiErrorKind kind = ApiErrorKind::NotFound;
  std::string message{};

  bool operator==(const ApiError&) const = default;
};

std::ostream& operator<<(std::ostream& out, ApiErrorKind kind);
// The kind's name and the quoted message: NotFound("item x not found").
std::ostream& operator<<(std::ostream& out, const ApiError& error);

}  // namespace service::api
