// The lock that keeps a second flusher off a store file while one runs: the platform's lock
// file, taken without waiting, and released by the system when the process dies.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/files.hpp"
#include "service/sync/pending_edit_flusher.hpp"

namespace service::sync::detail {

// AlreadyRunning when another holder has the lock at `path`.
[[nodiscard]] std::expected<platform::LockFile, FlushError> take_flush_lock(
    const std::filesystem::path& path);

}  // namespace service::sync::detail
