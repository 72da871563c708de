// What the Secret Service store's two builds share: the debug forms.
#include <ostream>

#include "debug_format.hpp"
#include "service/security/secret_service_store.hpp"

namespace service::security::secret_service_store {

std::ostream& operator<<(std::ostream& out, const SecretServiceOptions& options) {
  detail::DebugStruct(out, "SecretServiceOptions")
      .field("timeout_ms", static_cast<long long>(options.timeout.count()));
  return out;
}

std::ostream& operator<<(std::ostream& out, const SecretServiceStore& store) {
  detail::DebugStruct(out, "SecretServiceStore").field("options", store.options());
  return out;
}

}  // namespace service::security::secret_service_store
