/*
 * Renders secret store errors as text in two forms: to_string joins a lowercase code with the
 * message, while the stream operators give the enumerator spelling and a struct-style dump.
 */
#include "service/security/secret_store.hpp"

#include <ostream>

#include "debug_format.hpp"

namespace service::security {

std::string_view code_text(SecretStoreErrorKind kind) noexcept {
  switch (kind) {
    case SecretStoreErrorKind::Missing: return "missing";
    case SecretStoreErrorKind::BackendUnavailable: return "backend_unavailable";
    case SecretStoreErrorKind::InvalidReference: return "invalid_reference";
    case SecretStoreErrorKind::WriteFailed: return "write_failed";
    case SecretStoreErrorKind::Corrupt: return "corrupt";
  }
  // Reached when the value matches no case, such as an integer cast to the enum.
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, SecretStoreErrorKind kind) {
  switch (kind) {
    case SecretStoreErrorKind::Missing: return out << "Missing";
    case SecretStoreErrorKind::BackendUnavailable: return out << "BackendUnavailable";
    case SecretStoreErrorKind::InvalidReference: return out << "InvalidReference";
    case SecretStoreErrorKind::WriteFailed: return out << "WriteFailed";
    case SecretStoreErrorKind::Corrupt: return out << "Corrupt";
  }
  // Keeps the number that code_text drops: an unmatched 9 prints as SecretStoreErrorKind(9).
  return out << "SecretStoreErrorKind(" << static_cast<int>(kind) << ')';
}

// Missing with message "no entry" gives "missing: no entry". The message is copied verbatim, so
// whoever builds the error must keep the secret out.
std::string to_string(const SecretStoreError& error) {
  std::string text(code_text(error.kind));
  text += ": ";
  text += error.message;
  return text;
}

std::ostream& operator<<(std::ostream& out, const SecretStoreError& error) {
  detail::DebugStruct(out, "SecretStoreError")
      .field("kind", error.kind)
      .field("message", error.message);
  return out;
}

}  // namespace service::security
