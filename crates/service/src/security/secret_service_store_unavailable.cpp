// The Secret Service store of a build without libsecret-1 (or off Linux): the type exists, as the
// Windows store does elsewhere, and answers every call with BackendUnavailable.
#include <string>

#include "service/security/secret_service_store.hpp"

namespace service::security::secret_service_store {

struct SecretServiceStore::Connection {};

namespace {

SecretStoreError not_built() {
#if defined(__linux__)
  return {SecretStoreErrorKind::BackendUnavailable,
          "this build has no Secret Service support (libsecret-1 was not found)"};
#else
  return {SecretStoreErrorKind::BackendUnavailable, "the Secret Service exists on Linux only"};
#endif
}

}  // namespace

bool built_with_secret_service() noexcept {
  return false;
}

SecretServiceStore::SecretServiceStore(SecretServiceOptions options) : options_(options) {}
SecretServiceStore::~SecretServiceStore() = default;

std::expected<void, SecretStoreError> SecretServiceStore::check() const {
  return std::unexpected(not_built());
}

std::expected<std::string, SecretStoreError> SecretServiceStore::get(std::string_view) const {
  return std::unexpected(not_built());
}

std::expected<void, SecretStoreError> SecretServiceStore::set(std::string_view, std::string_view) {
  return std::unexpected(not_built());
}

std::expected<std::vector<std::string>, SecretStoreError> SecretServiceStore::list() const {
  return std::unexpected(not_built());
}

std::expected<void, SecretStoreError> SecretServiceStore::remove(std::string_view) {
  return std::unexpected(not_built());
}

}  // namespace service::security::secret_service_store
