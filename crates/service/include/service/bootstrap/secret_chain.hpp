// The service's secret stores for the platform it runs on, in the order the credential loader asks
// them: the system's own store first (the Windows Credential Manager on Windows, the freedesktop
// Secret Service on Linux), the encrypted secrets file second. With them comes a report of each
// store: usable or not, and why not, in words a person acts on.
//
//   auto chain = open_secret_chain({.secrets_file = "/etc/service/secrets.sfile",
//                                   .key = KeySource::key_file("/etc/service/secrets.key")});
//   for (const StoreReport& store : chain.report().stores) log(store);  // "locked", "no key", ...
//   CredentialLoader loader(chain.system_store(), chain.fallback_store());
//   auto token = loader.load({.secret_ref = "wincred:github/oauth", .client_id = "abc123"});
//
// Paths and keys are the caller's: the library reads no environment variable. A store that cannot
// be used still takes its place in the chain and answers as the loader expects (a secrets file
// that would not open answers every call with the error it gave), so the loader's rules hold
// unchanged: the file is asked only when the system store is unavailable.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/security/encrypted_file_store.hpp"
#include "service/security/secret_store.hpp"

namespace service::bootstrap::secret_chain {

// The kinds of store a chain holds.
enum class StoreKind {
  WindowsCredentialManager,
  SecretService,
  SecretsFile,
  None,  // a platform without a system store this library knows
};

// "windows-credential-manager", "secret-service", "secrets-file" or "none".
[[nodiscard]] std::string_view code_text(StoreKind kind) noexcept;
std::ostream& operator<<(std::ostream& out, StoreKind kind);

// One store of the chain, as `doctor` shows it.
struct StoreReport {
  std::string role;  // "system" or "fallback"
  StoreKind kind = StoreKind::None;
  std::string description;  // what it is, such as "secrets file /etc/service/secrets.sfile"
  bool usable = false;
  std::string reason;  // why it cannot be used; empty when usable

  bool operator==(const StoreReport&) const = default;
};

std::ostream& operator<<(std::ostream& out, const StoreReport& report);

struct ChainReport {
  std::string platform;             // "windows", "linux" or "other"
  std::vector<StoreReport> stores;  // in the order the loader asks them

  bool operator==(const ChainReport&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ChainReport& report);

struct ChainOptions {
  // The encrypted secrets file, the fallback; empty when the service has none.
  std::filesystem::path secrets_file{};
  // The key that opens it; without one the file is reported unusable and never opened.
  std::optional<security::encrypted_file_store::KeySource> key{};
  security::encrypted_file_store::Options file_options{};
  // How long one operation of the Secret Service may take (Linux).
  std::chrono::milliseconds system_timeout{5000};
};

// The two stores of the platform and what was found when they were opened. Move-only: the
// loader borrows the stores, which live as long as the chain.
class SecretChain {
 public:
  SecretChain(SecretChain&&) noexcept;
  SecretChain& operator=(SecretChain&&) noexcept;
  SecretChain(const SecretChain&) = delete;
  SecretChain& operator=(const SecretChain&) = delete;
  ~SecretChain();

  // The system store: `WindowsCredentialStore`, `SecretServiceStore`, or on other platforms a
  // store that answers every call `BackendUnavailable`.
  [[nodiscard]] security::SecretStore& system_store() noexcept;
  // The secrets file when it opened; otherwise a store that answers every call with the error
  // the file gave (or `BackendUnavailable` "no key given for the secrets file").
  [[nodiscard]] security::SecretStore& fallback_store() noexcept;

  // The system store when it can list and remove entries (the Secret Service), else null.
  [[nodiscard]] security::ListableSecretStore* listable_system_store() noexcept;
  // The opened secrets file, or null.
  [[nodiscard]] security::encrypted_file_store::EncryptedFileStore* secrets_file() noexcept;

  // The stores as they were found when the chain was opened.
  [[nodiscard]] const ChainReport& report() const noexcept;
  // The system store's state now (the secrets file's is the one found at open): a keyring may
  // have been unlocked since, or a session bus gone.
  [[nodiscard]] ChainReport check_again() const;

  struct Parts;

 private:
  explicit SecretChain(std::unique_ptr<Parts> parts) noexcept;
  friend SecretChain open_secret_chain(ChainOptions options);
  std::unique_ptr<Parts> parts_;
};

// Opens the platform's chain. Never fails: what cannot be used is in the report, and its store
// answers as an unusable store does.
[[nodiscard]] SecretChain open_secret_chain(ChainOptions options);

}  // namespace service::bootstrap::secret_chain
