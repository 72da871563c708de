/*
 * Gives secret-store errors their text and screens the text of new secret references. An error has
 * two forms: to_string joins the lower-case code from code_text to the message, as in "missing: no
 * such entry", while the stream operators print enumerator and field names for debugging. The
 * reference check is separate from both and returns a reason, or nullopt when it finds no problem.
 * Nothing here keeps state.
 */
#include "service/security/secret_store.hpp"

#include <cstddef>
#include <optional>
#include <ostream>
#include <string_view>

#include "debug_format.hpp"
#include "security/secret_reference.hpp"
#include "unicode.hpp"

namespace service::security {

std::string_view code_text(SecretStoreErrorKind kind) noexcept {
  switch (kind) {
    case SecretStoreErrorKind::Missing: return "missing";
    case SecretStoreErrorKind::BackendUnavailable: return "backend_unavailable";
    case SecretStoreErrorKind::InvalidReference: return "invalid_reference";
    case SecretStoreErrorKind::WriteFailed: return "write_failed";
    case SecretStoreErrorKind::Corrupt: return "corrupt";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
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
  return out << "SecretStoreErrorKind(" << static_cast<int>(kind) << ')';
}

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

std::optional<std::string_view> new_reference_problem(std::string_view reference) noexcept {
  // This test has to come first: the C1 test below looks only at the upper bound of the byte after
  // C2, and valid UTF-8 guarantees that this byte is at least 0x80. So U+0085 (C2 85) is refused
  // and U+00A0 (C2 A0) passes.
  if (!service::detail::is_valid_utf8(reference)) return "a secret reference must be UTF-8 text";
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const auto byte = static_cast<unsigned char>(reference[i]);
    // C0 controls and DEL, then the C1 controls U+0080..U+009F, which UTF-8 writes as C2 80..9F.
    const bool c1 = byte == 0xc2 && i + 1 < reference.size() &&
                    static_cast<unsigned char>(reference[i + 1]) <= 0x9f;
    if (byte < 0x20 || byte == 0x7f || c1) {
      return "a secret reference cannot hold a control character";
    }
  }
  return std::nullopt;
}

}  // namespace service::security
