/*
 * Checks which of two stores the credential loader takes a secret from. A substitute for the
 * Windows store is switched between available and unavailable, while the fallback is the real
 * encrypted store. Each case fills the stores first, then loads one reference and compares the
 * secret it gets.
 */
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "check_support.hpp"
#include "service/bootstrap/credential_loader.hpp"
#include "service/security/encrypted_fallback_store.hpp"
#include "service/security/secret_store.hpp"

namespace service::bootstrap::credential_loader {
namespace {

using security::SecretStoreError;
using security::SecretStoreErrorKind;
using security::encrypted_fallback_store::EncryptedFallbackStore;

// Stands in for the Windows credential store, which these cases must not touch: it is either
// unavailable or an in-memory map.
class SubstituteWindowsStore final : public security::SecretStore {
 public:
  explicit SubstituteWindowsStore(bool available) : available_(available) {}

  // Availability is tested before the lookup, so a store that is off answers BackendUnavailable
  // and not Missing. The difference matters: the loader goes on to the fallback only for
  // BackendUnavailable and reports Missing as a failure.
  std::expected<std::string, SecretStoreError> get(std::string_view reference) const override {
    if (!available_) return std::unexpected(unavailable());
    auto secret = secrets_.find(reference);
    if (secret == secrets_.end()) {
      return std::unexpected(SecretStoreError{SecretStoreErrorKind::Missing, "missing"});
    }
    return secret->second;
  }

  // Fails in the same way as get when unavailable; otherwise a second value under the same
  // reference replaces the first.
  std::expected<void, SecretStoreError> set(std::string_view reference,
                                            std::string_view value) override {
    if (!available_) return std::unexpected(unavailable());
    secrets_.insert_or_assign(std::string(reference), std::string(value));
    return {};
  }

 private:
  static SecretStoreError unavailable() {
    return {SecretStoreErrorKind::BackendUnavailable, "mock unavailable"};
  }

  bool available_;
  // The transparent comparator std::less<> lets get look up a string_view without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> secrets_;
};

constexpr std::uint8_t kKey = 0x2a;

}  // namespace

// Both stores hold the same reference with different values, so the secret returned tells which
// store answered.
SERVICE_CHECK(bootstrap::credential_loader, credential_loader_prefers_windows_store) {
  SubstituteWindowsStore windows(true);
  EncryptedFallbackStore fallback(kKey);
  check_runner::expect_ok(windows.set("wincred:github/oauth", "win-token1"), "windows set");
  check_runner::expect_ok(fallback.set("wincred:github/oauth", "fallback-token-abc"),
                          "fallback set");
  CredentialLoader loader(windows, fallback);

  std::string secret = check_runner::expect_ok(
      loader.load({"wincred:github/oauth", "client", false, std::nullopt}), "loads from windows");
  CHECK_EQ(secret, std::string("win-token1"));
}

// The reference starts with "encfile:", yet the loader still asks the Windows store first; its
// BackendUnavailable answer is what leads to the fallback. The entry has no client_id, which
// passes only because client_id_optional is true.
SERVICE_CHECK(bootstrap::credential_loader,
              credential_loader_uses_fallback_when_windows_unavailable) {
  SubstituteWindowsStore windows(false);
  EncryptedFallbackStore fallback(kKey);
  check_runner::expect_ok(fallback.set("encfile:shopify/token", "shpat_12345678"), "fallback set");
  CredentialLoader loader(windows, fallback);

  std::string secret = check_runner::expect_ok(
      loader.load({"encfile:shopify/token", std::nullopt, true, std::nullopt}),
      "loads from fallback");
  CHECK_EQ(secret, std::string("shpat_12345678"));
}

}  // namespace service::bootstrap::credential_loader
