// The freedesktop Secret Service (GNOME Keyring, KWallet and others on desktop and server Linux)
// as a secret store. Each reference is one item of the session's default collection, found by one
// attribute that holds the whole reference; values are kept as binary
// ("application/octet-stream"), so any byte, NUL and bytes >= 0x80 included, comes back unchanged.
//
//   SecretServiceStore store;                      // nothing is contacted until the first call
//   if (auto usable = store.check(); !usable) {
//     // BackendUnavailable: "no D-Bus session bus: ...", "the default collection is locked", ...
//   }
//   auto token = store.get("wincred:github/oauth");  // Missing only from an unlocked collection
//
// The store never shows a prompt and never unlocks anything: whatever would need a person answers
// `BackendUnavailable`, and every operation ends within the timeout of its options, so a service
// that starts without a desktop cannot hang on it. The session bus is the one the process's
// environment names (D-Bus's own rule); the store itself reads no environment variable.
//
// The real store exists in builds for Linux with libsecret-1; elsewhere the type is there so that
// callers build everywhere, and every operation answers `BackendUnavailable` saying why.
#pragma once

#include <chrono>
#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/security/secret_store.hpp"

namespace service::security::secret_service_store {

// The schema of the items this store writes, and its one attribute. Other tools find them by
// these, for example `secret-tool lookup xdg:schema service.security.Secret reference REF`.
inline constexpr std::string_view kSchemaName = "service.security.Secret";
inline constexpr std::string_view kReferenceAttribute = "reference";

struct SecretServiceOptions {
  // The longest any one operation may take, all of its D-Bus calls together (connecting, starting
  // the Secret Service through D-Bus activation, reading, writing). Past it the operation answers
  // `BackendUnavailable`.
  std::chrono::milliseconds timeout{5000};

  bool operator==(const SecretServiceOptions&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SecretServiceOptions& options);

// True when this build has the real store (Linux with libsecret-1).
[[nodiscard]] bool built_with_secret_service() noexcept;

// Connects on first use and again after the bus or the service went away. Operations are
// serialised: one store may be shared by threads.
class SecretServiceStore final : public ListableSecretStore {
 public:
  explicit SecretServiceStore(SecretServiceOptions options = {});
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  // Succeeds when the store can be used now: a session bus, a Secret Service on it, a default
  // collection, and that collection unlocked. Otherwise `BackendUnavailable` with the reason.
  [[nodiscard]] std::expected<void, SecretStoreError> check() const;

  // The value kept under `reference`, byte for byte. `Missing` when the unlocked default
  // collection has no such item; `BackendUnavailable` when the collection cannot be asked (no
  // bus, no service, no default collection, locked, no answer in time); `InvalidReference` for an
  // empty reference, one with a NUL or one that is not UTF-8 (D-Bus carries only UTF-8 text).
  [[nodiscard]] std::expected<std::string, SecretStoreError> get(
      std::string_view reference) const override;

  // Creates or replaces the item of `reference` in the default collection. `BackendUnavailable`
  // as for get; `WriteFailed` when the service refuses the item; `InvalidReference` as for get.
  [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view reference,
                                                          std::string_view value) override;

  // The references of this store's items in the default collection, sorted by byte value, each
  // once. Items of other programs (another schema) are not listed.
  [[nodiscard]] std::expected<std::vector<std::string>, SecretStoreError> list() const override;

  // Deletes the item (every item, should another program have made several) of `reference`.
  // `Missing` when there is none; `WriteFailed` when the service refuses.
  [[nodiscard]] std::expected<void, SecretStoreError> remove(std::string_view reference) override;

  [[nodiscard]] const SecretServiceOptions& options() const noexcept { return options_; }

 private:
  struct Connection;

  SecretServiceOptions options_;
  // The D-Bus side, kept out of this header so that its users need no GLib headers.
  std::unique_ptr<Connection> connection_;
};

// The debug form: `SecretServiceStore { options: ... }`.
std::ostream& operator<<(std::ostream& out, const SecretServiceStore& store);

}  // namespace service::security::secret_service_store
