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

}  // namespace service::db::sqlite::detail
