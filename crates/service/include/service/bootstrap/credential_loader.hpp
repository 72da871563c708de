// Fetches the service's credentials at start-up. For each configured entry the loader checks the
// entry, then asks the system's store and turns to the fallback store only when the system store
// cannot be used at all.
//
//   auto chain = open_secret_chain({.secrets_file = path, .key = KeySource::key_file(key_path)});
//   CredentialLoader loader(chain.system_store(), chain.fallback_store());
//   auto token = loader.load({.secret_ref = "wincred:github/oauth", .client_id = "abc123"});
//   // on failure: one text that says what failed and why, such as
//   // "windows secret resolution failed for wincred:github/oauth: missing: ..."
//
// The loader keeps no state between calls and never logs or shows a secret.
#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>

#include "service/security/encrypted_fallback_store.hpp"
#include "service/security/secret_store.hpp"

namespace service::bootstrap::credential_loader {

// One configured credential, as the caller fills it.
struct CredentialConfig {
  // "wincred:..." or "encfile:..."; the prefix is checked, but it does not pick the store.
  std::string secret_ref;
  // The GitHub OAuth application's client id.
  std::optional<std::string> client_id;
  // False for a GitHub OAuth credential, which needs a client id; true for one that needs none,
  // such as the Shopify access token.
  bool client_id_optional = false;
  // What the credential is for, for people reading the configuration; the loader ignores it.
  std::optional<std::string> description;

  bool operator==(const CredentialConfig&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CredentialConfig& config);

// Borrows both stores for its whole life; they must outlive it. Any store may serve as the
// fallback; a service's is its secrets file (`EncryptedFileStore`). `EncryptedFallbackStore` only
// scrambles values in memory with one byte, for tests and examples.
class CredentialLoader {
 public:
  // Non-const references, although only `get` is used: a temporary store cannot bind to them.
  CredentialLoader(security::SecretStore& windows_store,
                   security::SecretStore& fallback_store) noexcept
      : windows_store_(&windows_store), fallback_store_(&fallback_store) {}

  // The secret that `config` names, or the error text:
  //   "invalid secret_ref: secret_ref is required"
  //   "invalid secret_ref: secret_ref must start with wincred: or encfile:"
  //   "invalid client_id: github oauth client_id is required"   (no store asked for these)
  //   "windows secret resolution failed for REF: CODE: MESSAGE"
  //   "fallback secret resolution failed for REF: CODE: MESSAGE"
  // Only reads the stores; may run on several threads when the stores allow concurrent reads.
  [[nodiscard]] std::expected<std::string, std::string> load(const CredentialConfig& config) const;

 private:
  const security::SecretStore* windows_store_;
  const security::SecretStore* fallback_store_;
};

}  // namespace service::bootstrap::credential_loader
