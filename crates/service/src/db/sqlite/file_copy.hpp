// Copying a database into a new file of the library's own making, apart from the rename that
// puts it in place, so that tests can hand it a name that is already taken.
#pragma once

#include <expected>
#include <filesystem>

#include "service/db/sqlite.hpp"

namespace service::db::sqlite::detail {

// Creates `temporary`, which must not exist (no file of that name is ever opened or deleted),
// and copies every page of `source` into it durably. On failure the files this call created are
// gone again. Errors name `shown`.
[[nodiscard]] std::expected<void, StoreError> copy_to_new_file(
    sqlite3& source, const std::filesystem::path& temporary, const std::filesystem::path& shown);

// Renames `from` to `to` unless a file named `to` exists, refused atomically by the rename
// itself (DestinationExists), and makes the new name durable. `link_only` takes the way used
// where the file system cannot refuse in the rename (a hard link, then the old name removed).
// On failure `from` may still exist, and is the caller's to remove. Errors name `shown`.
[[nodiscard]] std::expected<void, StoreError> place_new_file(const std::filesystem::path& from,
                                                             const std::filesystem::path& to,
                                                             const std::filesystem::path& shown,
                                                             bool link_only = false);

}  // namespace service::db::sqlite::detail
