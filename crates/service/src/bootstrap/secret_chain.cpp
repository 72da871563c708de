/*
 * Opens the platform's system secret store and an encrypted secrets file as fallback, and keeps
 * both together with a report on their state. Opening does not fail as a whole: a part that cannot
 * be used is replaced by a store that answers with the reason, so callers get a store for both
 * roles. Which system store is built depends on the platform at compile time. The report lists the
 * system store first and the fallback second, and checking again relies on that order.
 */
#include "service/bootstrap/secret_chain.hpp"

#include <ostream>
#include <utility>

#include "debug_format.hpp"
#include "service/security/secret_service_store.hpp"
#include "service/security/windows_credential_store.hpp"

namespace service::bootstrap::secret_chain {

using security::SecretStore;
using security::SecretStoreError;
using security::SecretStoreErrorKind;
using security::encrypted_file_store::EncryptedFileStore;

namespace {

// Stands in for a store that could not be opened: every call answers the error found then, so
// the loader treats it as it would the store itself (BackendUnavailable: asked past; Corrupt:
// reported).
class UnusableStore final : public SecretStore {
 public:
  // The error is kept for the life of the object, and both calls answer with a copy of it.
  explicit UnusableStore(SecretStoreError error) : error_(std::move(error)) {}

  std::expected<std::string, SecretStoreError> get(std::string_view) const override {
    return std::unexpected(error_);
  }
  std::expected<void, SecretStoreError> set(std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }

 private:
  SecretStoreError error_;
};

#if defined(_WIN32)
constexpr std::string_view kPlatform = "windows";
#elif defined(__linux__)
constexpr std::string_view kPlatform = "linux";
#else
constexpr std::string_view kPlatform = "other";
#endif

// The Credential Manager has no call that says whether it works; reading a name nobody writes
// does: "not found" means it answered.
constexpr std::string_view kWindowsProbeReference = "wincred:service-secret-chain/probe";

// Fills in the outcome of a check. The reason is set only on failure, so for a usable store it
// stays as the caller left it.
StoreReport usable_or(StoreReport report, const std::expected<void, SecretStoreError>& state) {
  report.usable = state.has_value();
  if (!state) report.reason = state.error().message;
  return report;
}

}  // namespace

// Once open_secret_chain is done, system is set on each platform, and exactly one of file and
// unusable_file is. listable_system does not own anything: it points at the object held by system,
// and is null except on Linux.
struct SecretChain::Parts {
  std::unique_ptr<SecretStore> system;
  StoreKind system_kind = StoreKind::None;
  security::ListableSecretStore* listable_system = nullptr;
  std::optional<EncryptedFileStore> file;
  std::unique_ptr<SecretStore> unusable_file;
  ChainReport report;

  StoreReport system_report() const;
};

// Asks the store anew on each call, so the answer can differ from the one found when the chain was
// opened.
StoreReport SecretChain::Parts::system_report() const {
  StoreReport found;
  found.role = "system";
  found.kind = system_kind;
  switch (system_kind) {
    case StoreKind::SecretService: {
      found.description = "Secret Service, default collection";
      // The downcast holds because open_secret_chain sets the kind SecretService only together
      // with a SecretServiceStore. A change that sets one without the other would make it
      // undefined behaviour.
      const auto& store =
          static_cast<const security::secret_service_store::SecretServiceStore&>(*system);
      return usable_or(std::move(found), store.check());
    }
    case StoreKind::WindowsCredentialManager: {
      found.description = "Windows Credential Manager, generic credentials";
      auto probe = system->get(kWindowsProbeReference);
      // Only BackendUnavailable counts as unusable. Any other error, such as Missing for the probe
      // name, still shows that the store answered.
      if (!probe && probe.error().kind == SecretStoreErrorKind::BackendUnavailable) {
        return usable_or(std::move(found), std::unexpected(probe.error()));
      }
      return usable_or(std::move(found), {});
    }
    // None is the kind left in place on a platform without a supported system store. SecretsFile
    // is not given to a system store here; it is listed so that the switch covers the enumerators.
    case StoreKind::SecretsFile:
    case StoreKind::None: break;
  }
  found.description = "none";
  return usable_or(std::move(found),
                   std::unexpected(SecretStoreError{
                       SecretStoreErrorKind::BackendUnavailable,
                       "this platform has no system secret store that the library supports"}));
}

SecretChain::SecretChain(std::unique_ptr<Parts> parts) noexcept : parts_(std::move(parts)) {}
// The move operations and the destructor are defaulted here, after the definition of Parts,
// because the unique_ptr needs the complete type to delete it.
SecretChain::SecretChain(SecretChain&&) noexcept = default;
SecretChain& SecretChain::operator=(SecretChain&&) noexcept = default;
SecretChain::~SecretChain() = default;

// Like the other accessors, this follows parts_ without a check, so a chain that was moved from
// may only be assigned to or destroyed.
SecretStore& SecretChain::system_store() noexcept {
  return *parts_->system;
}

SecretStore& SecretChain::fallback_store() noexcept {
  if (parts_->file) return *parts_->file;
  return *parts_->unusable_file;
}

// Null where the system store is not the Secret Service, so the caller has to test it.
security::ListableSecretStore* SecretChain::listable_system_store() noexcept {
  return parts_->listable_system;
}

// Null when the file was not opened. fallback_store then still answers, through the UnusableStore
// that holds the reason.
EncryptedFileStore* SecretChain::secrets_file() noexcept {
  return parts_->file ? &*parts_->file : nullptr;
}

const ChainReport& SecretChain::report() const noexcept {
  return parts_->report;
}

// Works on a copy, so report() keeps the findings from opening. Only the first entry is renewed;
// the fallback entry stays as it was found then.
ChainReport SecretChain::check_again() const {
  ChainReport report = parts_->report;
  report.stores.front() = parts_->system_report();
  return report;
}

SecretChain open_secret_chain(ChainOptions options) {
  auto parts = std::make_unique<SecretChain::Parts>();
#if defined(_WIN32)
  parts->system = std::make_unique<security::windows_credential_store::WindowsCredentialStore>();
  parts->system_kind = StoreKind::WindowsCredentialManager;
#elif defined(__linux__)
  auto secret_service = std::make_unique<security::secret_service_store::SecretServiceStore>(
      security::secret_service_store::SecretServiceOptions{.timeout = options.system_timeout});
  // The raw pointer has to be taken before the move on the next line, which leaves secret_service
  // null.
  parts->listable_system = secret_service.get();
  parts->system = std::move(secret_service);
  parts->system_kind = StoreKind::SecretService;
#else
  parts->system = std::make_unique<UnusableStore>(
      SecretStoreError{SecretStoreErrorKind::BackendUnavailable,
                       "this platform has no system secret store that the library supports"});
#endif

  StoreReport file_report;
  file_report.role = "fallback";
  file_report.kind = StoreKind::SecretsFile;
  // Records a failure in both places, the report entry and the store that will answer calls. The
  // message is copied before the error is moved, since the move may empty it.
  auto unusable = [&](SecretStoreError error) {
    file_report.usable = false;
    file_report.reason = error.message;
    parts->unusable_file = std::make_unique<UnusableStore>(std::move(error));
  };
  // The checks run from the cheapest on: no path, then no key, then a failed open. With neither a
  // path nor a key given, the reason is therefore "no secrets file given".
  if (options.secrets_file.empty()) {
    file_report.description = "secrets file (none given)";
    unusable({SecretStoreErrorKind::BackendUnavailable, "no secrets file given"});
  } else {
    file_report.description = "secrets file " + options.secrets_file.string();
    if (!options.key) {
      unusable({SecretStoreErrorKind::BackendUnavailable, "no key given for the secrets file"});
    } else if (auto opened = EncryptedFileStore::open(options.secrets_file, *options.key,
                                                      options.file_options);
               !opened) {
      // Passes the error on with its own kind, since the loader and other callers see it as the
      // store's answer.
      unusable(opened.error());
    } else {
      parts->file.emplace(std::move(*opened));
      file_report.usable = true;
    }
  }

  parts->report.platform = kPlatform;
  // The system entry must be pushed first, because check_again replaces the front of the list.
  parts->report.stores.push_back(parts->system_report());
  parts->report.stores.push_back(std::move(file_report));
  return SecretChain(std::move(parts));
}

// Gives the hyphenated spelling, while the stream operator below prints the enumerator's own name.
// A value outside the enumerators leaves the switch and gives "unknown".
std::string_view code_text(StoreKind kind) noexcept {
  switch (kind) {
    case StoreKind::WindowsCredentialManager: return "windows-credential-manager";
    case StoreKind::SecretService: return "secret-service";
    case StoreKind::SecretsFile: return "secrets-file";
    case StoreKind::None: return "none";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, StoreKind kind) {
  switch (kind) {
    case StoreKind::WindowsCredentialManager: return out << "WindowsCredentialManager";
    case StoreKind::SecretService: return out << "SecretService";
    case StoreKind::SecretsFile: return out << "SecretsFile";
    case StoreKind::None: return out << "None";
  }
  // Reached only for a value that is no enumerator; the number is kept, so a cast from 9 prints
  // "StoreKind(9)".
  return out << "StoreKind(" << static_cast<int>(kind) << ')';
}

std::ostream& operator<<(std::ostream& out, const StoreReport& report) {
  detail::DebugStruct(out, "StoreReport")
      .field("role", report.role)
      .field("kind", report.kind)
      .field("description", report.description)
      .field("usable", report.usable)
      .field("reason", report.reason);
  return out;
}

std::ostream& operator<<(std::ostream& out, const ChainReport& report) {
  detail::DebugStruct(out, "ChainReport")
      .field("platform", report.platform)
      .field("stores", report.stores);
  return out;
}

}  // namespace service::bootstrap::secret_chain
