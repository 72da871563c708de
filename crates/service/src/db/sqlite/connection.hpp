// Opening the store's connection, apart from the migrations, so that tests can run the
// migration runner on a connection of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "service/db/sqlite.hpp"

namespace service::db::sqlite {
namespace detail {

struct ConnectionCloser {
  void operator()(sqlite3* connection) const noexcept;
};
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionCloser>;

}  // namespace detail

struct SqliteStore::State {
  State(detail::ConnectionHandle handle, std::vector<Migration> applied) noexcept
      : connection(std::move(handle)), applied_on_open(std::move(applied)) {}

  // The one way to wrap a ready connection in a store.
  static SqliteStore make_store(detail::ConnectionHandle connection,
                                std::vector<Migration> applied_on_open) {
    return SqliteStore(std::make_unique<State>(std::move(connection), std::move(applied_on_open)));
  }

  std::mutex mutex;
  // The thread that holds `mutex`, so that a call back into the store from it is refused rather
  // than left waiting for itself.
  std::atomic<std::thread::id> owner{};
  detail::ConnectionHandle connection;
  const std::vector<Migration> applied_on_open;
};

namespace detail {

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

}  // namespace detail
}  // namespace service::db::sqlite
