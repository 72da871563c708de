// Opening the store's connection, apart from the migrations, so that tests can run the
// migration runner on a connection of their own.
#pragma once

#include <chrono>
#include <expected>
#include <utility>

#include "service/db/sqlite.hpp"

namespace service::db::sqlite::detail {

// The one way to wrap a ready connection in a store.
struct StoreFactory {
  static SqliteStore make(ConnectionHandle connection) noexcept {
    return SqliteStore(std::move(connection));
  }
};

// The open flags every connection shares: no SQLite mutex (the store's lock guards the
// connection), extended result codes where the linked library takes the flag.
[[nodiscard]] int base_open_flags() noexcept;

// What every connection gets right after its open: extended result codes (where the open flag
// could not do it), the busy time-out and foreign keys.
[[nodiscard]] std::expected<void, StoreError> configure_connection(
    sqlite3& connection, std::chrono::milliseconds busy_timeout);

// A connection to a new private ":memory:" database, set up as every store's connection is:
// no SQLite mutex, extended result codes, a 5000 ms busy time-out, foreign keys on.
[[nodiscard]] std::expected<ConnectionHandle, StoreError> open_connection();

}  // namespace service::db::sqlite::detail
