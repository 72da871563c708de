#include "check_runner/check.hpp"

#include <cstdio>

namespace check_runner {

void fail(std::string message, std::source_location where) {
  throw CaseFailure{std::move(message), where};
}

namespace detail {

void write_quoted(std::ostream& out, std::string_view text) {
  out << '"';
  for (char c : text) {
    switch (c) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\n': out << "\\n"; break;
      case '\r': out << "\\r"; break;
      case '\t': out << "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
          out << escaped;
        } else {
          out << c;  // UTF-8 beyond ASCII is shown as it is
        }
    }
  }
  out << '"';
}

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
