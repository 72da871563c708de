#include "sync/flush_lock.hpp"

#include <chrono>
#include <system_error>

namespace service::sync::detail {

std::expected<platform::LockFile, FlushError> take_flush_lock(const std::filesystem::path& path) {
  // No waiting: a held lock means another flusher is at work, and this run has nothing to do.
  auto lock = platform::LockFile::take(path, std::chrono::milliseconds{0});
  if (lock) return std::move(*lock);
  const auto name = path.u8string();
  const std::string shown(name.begin(), name.end());
  if (lock.error() == std::errc::timed_out) {
    return std::unexpected(
        FlushError{FlushErrorKind::AlreadyRunning,
                   "another flusher is running on this store (lock " + shown + ")", std::nullopt});
  }
  return std::unexpected(FlushError{
      FlushErrorKind::LockFailed,
      "cannot take the flush lock " + shown + ": " + lock.error().message(), std::nullopt});
}

}  // namespace service::sync::detail
