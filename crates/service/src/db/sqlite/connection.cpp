#include "db/sqlite/connection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "db/sqlite/migrations.hpp"
#include "db/sqlite/statement.hpp"

namespace service::db::sqlite {
namespace detail {
namespace {

// Older headers lack the flag; the value is SQLite's and fixed.
#ifdef SQLITE_OPEN_EXRESCODE
constexpr int open_exrescode = SQLITE_OPEN_EXRESCODE;
#else
constexpr int open_exrescode = 0x02000000;
#endif

// Libraries before 3.37.0 do not know the flag, so the library linked at run time decides, not
// the header compiled against.
bool library_takes_exrescode() noexcept {
  return sqlite3_libversion_number() >= 3037000;
}

}  // namespace

void ConnectionCloser::operator()(sqlite3* connection) const noexcept {
  // v2 defers the close until the last statement is finalized instead of failing.
  sqlite3_close_v2(connection);
}

int base_open_flags() noexcept {
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
         (library_takes_exrescode() ? open_exrescode : 0);
}

std::expected<void, StoreError> configure_connection(sqlite3& connection,
                                                     std::chrono::milliseconds busy_timeout) {
  if (!library_takes_exrescode()) sqlite3_extended_result_codes(&connection, 1);
  const auto milliseconds =
      std::clamp<std::chrono::milliseconds::rep>(busy_timeout.count(), 0, INT_MAX);
  if (const int code = sqlite3_busy_timeout(&connection, static_cast<int>(milliseconds));
      code != SQLITE_OK) {
    return std::unexpected(sqlite_failure(&connection, code));
  }
  return execute_batch(connection, "PRAGMA foreign_keys = ON;");
}

std::expected<ConnectionHandle, StoreError> open_connection() {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(
      ":memory:", &raw, base_open_flags() | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  ConnectionHandle connection(raw);  // SQLite may hand out a handle even when the open fails
  if (opened != SQLITE_OK) return std::unexpected(sqlite_failure(connection.get(), opened));
  if (connection == nullptr) return std::unexpected(sqlite_failure(nullptr, SQLITE_NOMEM));
  if (auto configured = configure_connection(*connection, std::chrono::milliseconds(5000));
      !configured) {
    return std::unexpected(std::move(configured.error()));
  }
  return connection;
}

}  // namespace detail

std::expected<SqliteStore, OpenError> open_in_memory() {
  auto connection = detail::open_connection();
  if (!connection) return std::unexpected(OpenError{std::move(connection.error())});

  const auto& migrations = detail::embedded_migrations();
  if (!migrations) return std::unexpected(OpenError{migrations.error()});
  auto applied = detail::run_migrations(**connection, *migrations);
  if (!applied) return std::unexpected(OpenError{std::move(applied.error())});
  // A copy made with backup_to carries the mark like a file created by open_file.
  if (auto marked = detail::execute_batch(
          **connection, "PRAGMA application_id = " + std::to_string(store_application_id));
      !marked) {
    return std::unexpected(OpenError{std::move(marked.error())});
  }
  return SqliteStore::State::make_store(std::move(*connection), std::move(*applied));
}

SqliteStore::SqliteStore(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}

// A store is only moved while no other thread can reach it, so the lock is not taken: the state,
// lock and all, changes hands.
SqliteStore::SqliteStore(SqliteStore&& other) noexcept = default;
SqliteStore& SqliteStore::operator=(SqliteStore&& other) noexcept = default;
SqliteStore::~SqliteStore() = default;

const std::vector<Migration>& SqliteStore::migrations_applied_on_open() const noexcept {
  static const std::vector<Migration> none;
  return state_ != nullptr ? state_->applied_on_open : none;
}

sqlite3& SqliteStore::connection() const noexcept {
  return *state_->connection;
}

SqliteStore::Lock::Lock(const SqliteStore& store) : store_(&store) {
  store.state_->mutex.lock();
  store.state_->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

SqliteStore::Lock::~Lock() {
  if (store_ == nullptr) return;
  store_->state_->owner.store(std::thread::id(), std::memory_order_relaxed);
  store_->state_->mutex.unlock();
}

namespace {

StoreError misuse(std::string message) {
  return StoreError{StoreError::SqliteFailure{SQLITE_MISUSE, SQLITE_MISUSE, std::move(message)}};
}

constexpr std::string_view moved_from = "store has been moved from";
constexpr std::string_view called_back =
    "store operation called from inside with_connection on the same store; it would wait for "
    "its own lock";

}  // namespace

std::expected<SqliteStore::Lock, StoreError> SqliteStore::lock() const {
  if (state_ == nullptr) return std::unexpected(misuse(std::string(moved_from)));
  // Only this thread can have written its own id, so a relaxed read cannot mislead.
  if (state_->owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    return std::unexpected(misuse(std::string(called_back)));
  }
  Lock lock(*this);
  if (sqlite3_get_autocommit(&connection()) == 0) {
    if (auto rolled_back = detail::execute_batch(connection(), "ROLLBACK");
        !rolled_back && sqlite3_get_autocommit(&connection()) == 0) {
      return std::unexpected(StoreError{StoreError::SqliteFailure{
          rolled_back.error().primary_code(), rolled_back.error().extended_code(),
          "a transaction left open by an earlier failure could not be rolled back: " +
              rolled_back.error().message()}});
    }
  }
  return lock;
}

SqliteStore::Lock SqliteStore::lock_for_callback() const {
  if (state_ == nullptr) throw std::logic_error(std::string(moved_from));
  if (state_->owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    throw std::logic_error(
        "with_connection called from inside with_connection on the same store; it would wait "
        "for its own lock");
  }
  return Lock(*this);
}

}  // namespace service::db::sqlite
