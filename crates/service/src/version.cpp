/*
 * Returns the version string fixed when this source is compiled, not its caller.
 */
#include "service/version.hpp"

namespace service {

const char* library_version() noexcept {
  return SERVICE_VERSION_STRING;
}

}  // namespace service
