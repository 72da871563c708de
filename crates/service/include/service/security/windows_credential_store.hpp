// The platform's own secret store: the Windows Credential Manager, read and written as generic
// credentials whose target name is the whole reference and whose blob holds the secret's bytes.
//
//   WindowsCredentialStore store;
//   auto token = store.get("wincred:github/oauth");
//   // Missing when no credential has that target name; BackendUnavailable when the Credential
//   // Manager cannot be used (and always, on a system other than Windows)
//
// On systems other than Windows the type exists so that callers build everywhere, and it answers
// every operation with `BackendUnavailable`, which sends the credential loader to its fallback.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "service/security/secret_store.hpp"

namespace service::security::windows_credential_store {

// Stateless: every operation goes to the Credential Manager of the calling user's logon session.
class WindowsCredentialStore final : public SecretStore {
 public:
  // `Missing` when no generic credential has the reference as its target name;
  // `BackendUnavailable` when the Credential Manager cannot be read; `InvalidReference` when the
  // reference is empty, not UTF-8, holds a NUL or is too long for a target name.
  [[nodiscard]] std::expected<std::string, SecretStoreError> get(
      std::string_view reference) const override;

  // Writes a generic credential kept on this computer for the user. `BackendUnavailable` when
  // the Credential Manager cannot be used; `WriteFailed` when it refuses the credential (the
  // value is longer than a credential blob allows, for instance); `InvalidReference` as for get.
  [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view reference,
                                                          std::string_view value) override;
};

}  // namespace service::security::windows_credential_store
