// Opening the store's connection, apart from the migrations, so that tests can run the
// migration runner on a connection of their own.
#pragma once

#include <expected>

#include "service/db/sqlite.hpp"

namespace service::db::sqlite::detail {

// A connection to a new private ":memory:" database, set up as every store's connection is:
// no SQLite mutex, extended result codes, a 5000 ms busy time-out, foreign keys on.
[[nodiscard]] std::expected<ConnectionHandle, StoreError> open_connection();

}  // namespace service::db::sqlite::detail
