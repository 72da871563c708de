// The sync jobs' state between runs. Its table stays outside the migration history, as the file
// store's own indexes do: the twelve migrations describe the service's data, and a store that
// never ran a sync keeps exactly their schema.
#include <chrono>

#include "db/sqlite/dates.hpp"
#include "db/sqlite/statement.hpp"

namespace service::db::sqlite {
namespace {

using detail::execute;
using detail::field;
using detail::require_utf8;
using detail::RowReader;

// Run inside write_sync_state's transaction on every write, so it must stay harmless when the
// table is already there. The primary key is also what that write's ON CONFLICT (key) relies on.
constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS sync_state ("
    "key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL, updated_at TEXT NOT NULL)";

// A clock set before 1970 gives a negative count; it becomes 0 here instead of wrapping to a huge
// unsigned number.
std::uint64_t seconds_since_epoch() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

// A missing table and a missing key both come back as an empty optional, while a failure travels
// in the expected's error.
std::expected<std::optional<std::string>, StoreError> SqliteStore::read_sync_state(
    std::string_view key) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  if (auto valid = require_utf8("key", key); !valid) return std::unexpected(valid.error());
  auto transaction = detail::Transaction::begin(connection());
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  // Selecting from a table that does not exist is an error in SQLite, so the table is looked for
  // first. Reading does not create it, and the shared transaction keeps the check and the query on
  // one view of the store.
  auto exists = detail::table_exists(connection(), "sync_state");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::nullopt;
  auto value = detail::query_optional(
      connection(), "SELECT value FROM sync_state WHERE key = ?1",
      [](RowReader& row) { return row.text(0); }, field("key", key));
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto ended = transaction->commit(); !ended) return std::unexpected(ended.error());
  return std::move(*value);
}

std::expected<void, StoreError> SqliteStore::write_sync_state(std::string_view key,
                                                              std::string_view value) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  if (auto valid = require_utf8("key", key); !valid) return valid;
  if (auto valid = require_utf8("value", value); !valid) return valid;
  const std::string updated_at = format_utc_timestamp(seconds_since_epoch());
  auto transaction = detail::Transaction::begin(connection());
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto created = execute(connection(), kCreate); !created) return created;
  // An upsert keeps one row per key: writing "a" and then "b" under the same key leaves a single
  // row holding "b" and the later time. The table creation above belongs to the same transaction,
  // so a failed first write does not commit an empty table.
  if (auto written = execute(connection(),
                             "INSERT INTO sync_state (key, value, updated_at) VALUES (?1, ?2, ?3) "
                             "ON CONFLICT (key) DO UPDATE SET value = excluded.value, "
                             "updated_at = excluded.updated_at",
                             field("key", key), field("value", value), updated_at);
      !written) {
    return written;
  }
  return transaction->commit();
}

}  // namespace service::db::sqlite
