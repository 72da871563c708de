#include "sync/flush_lock.hpp"

#include <sqlite3.h>

#include <string>

namespace service::sync::detail {

struct FlushLock::Handle {
  sqlite3* connection = nullptr;
  ~Handle() {
    if (connection != nullptr) sqlite3_close_v2(connection);  // ends the transaction: unlocked
  }
};

FlushLock::FlushLock(std::unique_ptr<Handle> handle) noexcept : handle_(std::move(handle)) {}
FlushLock::FlushLock(FlushLock&&) noexcept = default;
FlushLock& FlushLock::operator=(FlushLock&&) noexcept = default;
FlushLock::~FlushLock() = default;

std::expected<FlushLock, FlushError> FlushLock::acquire(const std::filesystem::path& path) {
  auto handle = std::make_unique<Handle>();
  // SQLite takes UTF-8 names on every platform.
  const auto utf8 = path.u8string();
  const std::string name(utf8.begin(), utf8.end());
  const int opened = sqlite3_open_v2(name.c_str(), &handle->connection,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (opened != SQLITE_OK) {
    return std::unexpected(FlushError{
        FlushErrorKind::LockFailed,
        "cannot open the flush lock " + name + ": " + sqlite3_errstr(opened), std::nullopt});
  }
  // No waiting: a held lock means another flusher is at work, and this run has nothing to do.
  sqlite3_busy_timeout(handle->connection, 0);
  const int locked = sqlite3_exec(handle->connection, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  if (locked == SQLITE_BUSY || locked == SQLITE_LOCKED) {
    return std::unexpected(
        FlushError{FlushErrorKind::AlreadyRunning,
                   "another flusher is running on this store (lock " + name + ")", std::nullopt});
  }
  if (locked != SQLITE_OK) {
    return std::unexpected(
        FlushError{FlushErrorKind::LockFailed,
                   "cannot take the flush lock " + name + ": " + sqlite3_errmsg(handle->connection),
                   std::nullopt});
  }
  return FlushLock(std::move(handle));
}

}  // namespace service::sync::detail
