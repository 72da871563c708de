/*
 * Writes a text in double quotes, escaping quotes, backslashes and ASCII control characters, so
 * that no raw line break reaches the output.
 */
#include "debug_format.hpp"

#include <cstdio>

namespace service::detail {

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
        // The cast keeps UTF-8 bytes, negative where `char` is signed, from passing as control
        // characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
          out << escaped;
        } else {
          out << c;
        }
    }
  }
  out << '"';
}

}  // namespace service::detail
