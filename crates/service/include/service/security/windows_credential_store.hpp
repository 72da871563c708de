// The platform's own secret store: the Windows Credential Manager, read and written as generic
// credentials whose target name is the whole reference. `set` keeps the secret's bytes in the
// blob and marks the credential as its own through the user name; a credential under another
// user name was made by the Windows tools (cmdkey /generic, the Credential Manager window), which
// store the password as UTF-16LE, and `get` returns its text as typed, in UTF-8. A credential
// under no user name was written by an earlier release of `set` and comes back byte for byte.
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
  // The value `set` wrote (now or in an earlier release), byte for byte; the password of a
  // credential made by a Windows tool, converted from UTF-16LE to UTF-8 (a blob that is no UTF-16
  // text comes back as stored).
  // `Missing` when no generic credential has the reference as its target name;
  // `BackendUnavailable` when the Credential Manager cannot be read; `InvalidReference` when the
  // reference is empty, not UTF-8, holds a NUL or is too long for a target name.
  [[nodiscard]] std::expected<std::string, SecretStoreError> get(
      std::string_view reference) const override;

  // Writes a generic credential kept on this computer for the user, with the user name
  // "service-secret-store:bytes" as the mark of a value to return unchanged. `BackendUnavailable`
  // when the Credential Manager cannot be used; `WriteFailed` when it refuses the credential (the
  // value is longer than a credential blob allows, for instance); `InvalidReference` as for get.
  [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view reference,
                                                          std::string_view value) override;
};

}  // namespace service::security::windows_credential_store
