#include "service/bootstrap/credential_loader.hpp"

#include <optional>
#include <ostream>
#include <string_view>

#include "debug_format.hpp"
#include "unicode.hpp"

namespace service::bootstrap::credential_loader {
namespace {

using security::SecretStoreErrorKind;

std::string invalid(std::string_view field, std::string_view message) {
  std::string text = "invalid ";
  text += field;
  text += ": ";
  text += message;
  return text;
}

// The first check that the entry fails, as its error text.
std::optional<std::string> refusal(const CredentialConfig& config) {
  if (detail::trim_white_space(config.secret_ref).empty()) {
    return invalid("secret_ref", "secret_ref is required");
  }
  // Untrimmed and case-sensitive: a reference with a blank before its prefix is refused.
  const std::string_view reference = config.secret_ref;
  if (!reference.starts_with("wincred:") && !reference.starts_with("encfile:")) {
    return invalid("secret_ref", "secret_ref must start with wincred: or encfile:");
  }
  if (!config.client_id_optional &&
      (!config.client_id || detail::trim_white_space(*config.client_id).empty())) {
    return invalid("client_id", "github oauth client_id is required");
  }
  return std::nullopt;
}

std::string resolution_failure(std::string_view store, std::string_view reference,
                               const security::SecretStoreError& error) {
  std::string text(store);
  text += " secret resolution failed for ";
  text += reference;
  text += ": ";
  text += to_string(error);
  return text;
}

}  // namespace

std::expected<std::string, std::string> CredentialLoader::load(
    const CredentialConfig& config) const {
  if (std::optional<std::string> refused = refusal(config)) {
    return std::unexpected(std::move(*refused));
  }
  // The prefix was only checked: every reference goes to the Windows store first.
  auto from_windows = windows_store_->get(config.secret_ref);
  if (from_windows) return std::move(*from_windows);
  if (from_windows.error().kind != SecretStoreErrorKind::BackendUnavailable) {
    // The Windows store was asked and had no usable answer; the fallback must not override it.
    return std::unexpected(resolution_failure("windows", config.secret_ref, from_windows.error()));
  }
  auto from_fallback = fallback_store_->get(config.secret_ref);
  if (from_fallback) return std::move(*from_fallback);
  return std::unexpected(resolution_failure("fallback", config.secret_ref, from_fallback.error()));
}

std::ostream& operator<<(std::ostream& out, const CredentialConfig& config) {
  detail::DebugStruct(out, "CredentialConfig")
      .field("secret_ref", config.secret_ref)
      .field("client_id", config.client_id)
      .field("client_id_optional", config.client_id_optional)
      .field("description", config.description);
  return out;
}

}  // namespace service::bootstrap::credential_loader
