// The common interface of the places that hold the service's secrets, and the one error that all
// of them report. Configuration names a secret by a reference such as "wincred:github/oauth" or
// "encfile:shopify/token"; a store turns the reference into the secret.
//
//   std::expected<std::string, SecretStoreError> token = store.get("wincred:github/oauth");
//   if (!token && token.error().kind == SecretStoreErrorKind::BackendUnavailable) {
//     // this store cannot be asked at all; another one may be
//   }
//
// Callers act on the error's kind only; its message is for people and never holds a secret.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace service::security {

// What went wrong in a store operation.
enum class SecretStoreErrorKind {
  Missing,             // the store works but holds nothing under the reference
  BackendUnavailable,  // the store cannot be used at all; another store may be asked
  InvalidReference,    // the store cannot accept the reference text
  WriteFailed,         // the store failed to keep a value
  Corrupt,             // the store's data is damaged or was changed; nothing in it is trusted
};

// The fixed code text of a kind: "missing", "backend_unavailable", "invalid_reference",
// "write_failed" or "corrupt". Callers that only see an error's display form read the kind from it.
[[nodiscard]] std::string_view code_text(SecretStoreErrorKind kind) noexcept;

// The enumerator's name, such as `BackendUnavailable`.
std::ostream& operator<<(std::ostream& out, SecretStoreErrorKind kind);

// The error of every store operation.
struct SecretStoreError {
  SecretStoreErrorKind kind = SecretStoreErrorKind::Missing;
  std::string message{};

  bool operator==(const SecretStoreError&) const = default;
};

// The display form: the code text, ": ", the message, as in
// "missing: fallback secret not found: encfile:x".
[[nodiscard]] std::string to_string(const SecretStoreError& error);

// The debug form: `SecretStoreError { kind: Missing, message: "..." }`.
std::ostream& operator<<(std::ostream& out, const SecretStoreError& error);

// A place that maps secret references to secrets.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // An owned copy of the secret kept under `reference`. Reads only.
  [[nodiscard]] virtual std::expected<std::string, SecretStoreError> get(
      std::string_view reference) const = 0;

  // Keeps `value` under `reference`, replacing any earlier value. Needs the store to itself.
  [[nodiscard]] virtual std::expected<void, SecretStoreError> set(std::string_view reference,
                                                                  std::string_view value) = 0;

 protected:
  // Stores are used through references to this interface; copying through it would slice.
  SecretStore() = default;
  SecretStore(const SecretStore&) = default;
  SecretStore(SecretStore&&) = default;
  SecretStore& operator=(const SecretStore&) = default;
  SecretStore& operator=(SecretStore&&) = default;
};

// A store whose entries can be enumerated and deleted, such as a secrets file or the system's
// keyring. Kept apart from `SecretStore` so that stores which cannot list (the in-memory fallback,
// the Windows Credential Manager as the loader uses it) need not pretend to.
class ListableSecretStore : public SecretStore {
 public:
  // Every reference held, sorted by byte value; never a value.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, SecretStoreError> list() const = 0;

  // Deletes the entry under `reference`; `Missing` when there is none.
  [[nodiscard]] virtual std::expected<void, SecretStoreError> remove(
      std::string_view reference) = 0;
};

}  // namespace service::security
