// The lock that keeps a second flusher off a store file while one runs. It is held through
// SQLite's own file locking on a small side file, which works alike on every platform the
// library builds for, is released by the system when the process dies, and also keeps two
// flushers of one process apart.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "service/sync/pending_edit_flusher.hpp"

namespace service::sync::detail {

class FlushLock {
 public:
  FlushLock(FlushLock&&) noexcept;
  FlushLock& operator=(FlushLock&&) noexcept;
  ~FlushLock();

  // Takes the lock at `path` without waiting: AlreadyRunning when another holder has it.
  [[nodiscard]] static std::expected<FlushLock, FlushError> acquire(
      const std::filesystem::path& path);

 private:
  struct Handle;
  explicit FlushLock(std::unique_ptr<Handle> handle) noexcept;
  std::unique_ptr<Handle> handle_;
};

}  // namespace service::sync::detail
