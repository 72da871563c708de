/*
 * Puts together the text of a failed equality check and throws a failure as a CaseFailure that
 * holds the message and the position handed down from the check.
 */
#include "check_runner/check.hpp"

namespace check_runner {

void fail(std::string message, std::source_location where) {
  throw CaseFailure{std::move(message), where};
}

namespace detail {

void fail_equality(std::string left, std::string right, std::string_view message,
                   std::source_location where) {
  std::string text = "assertion `left == right` failed";
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
  text += "\n  left: " + left + "\n right: " + right;
  fail(std::move(text), where);
}

}  // namespace detail
}  // namespace check_runner
