// Opening a database file as a store: deciding from its recorded history before anything
// writes, then switching it to a write-ahead log, running the migrations and building the store's
// own indexes under one write lock.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/sqlite/connection.hpp"
#include "db/sqlite/file_support.hpp"
#include "db/sqlite/migrations.hpp"
#include "db/sqlite/statement.hpp"

namespace service::db::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace file_support;

// Switching the journal needs the file to itself for a moment. SQLite answers a switch that
// meets another opener's lock with an immediate busy error rather than waiting (waiting could
// deadlock two switchers), so the switch is retried until the busy time-out has passed.
std::expected<std::string, StoreError> switch_to_wal(sqlite3& connection,
                                                     std::chrono::milliseconds busy_timeout) {
  // Clamped, so that a time-out of years (or of milliseconds::max()) cannot overflow the clock.
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  const auto deadline = now + std::clamp(busy_timeout, std::chrono::milliseconds(0), room);
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    auto mode = journal_mode(connection, "PRAGMA journal_mode = WAL;");
    if (mode || mode.error().primary_code() != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      return mode;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The store's own indexes, kept by file stores only and outside the migration history: without
// them every card write scans both child tables (its cost grows with the file), and a product
// write scans the units for the foreign-key check. The notes index lists its columns in the
// order the full read wants them, so that read is one scan of each index.
//
// A definition is its own version: SQLite keeps the text of each CREATE INDEX as written, so an
// index whose kept text differs (an older release's, or one another program changed under the
// same name) is built anew by the next open.
constexpr std::array<StoreIndex, 6> store_indexes{{
    {"card_product_names_by_card",
     "CREATE INDEX card_product_names_by_card ON card_product_names (card_id, position, name)"},
    {"notes_by_card",
     "CREATE INDEX notes_by_card ON notes (card_id, id DESC, note_date, content, author)"},
    {"serial_instances_by_product",
     "CREATE INDEX serial_instances_by_product ON serial_instances (product_id)"},
    {"serial_instances_by_card",
     "CREATE INDEX serial_instances_by_card ON serial_instances (assigned_card_id)"},
    {"pending_edits_by_entity",
     "CREATE INDEX pending_edits_by_entity ON pending_edits (entity_id, edit_type)"},
    // An order import finds the card of each order by its Shopify order id.
    {"cards_by_shopify_order", "CREATE INDEX cards_by_shopify_order ON cards (shopify_order_id)"},
}};

}  // namespace

// In the order of `store_indexes`.
std::expected<std::vector<const StoreIndex*>, StoreError> file_support::stale_store_indexes(
    sqlite3& connection) {
  auto kept = detail::query_all(
      connection, "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL",
      [](detail::RowReader& row) {
        return std::pair{row.text(0), row.text(1)};
      });
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::vector<const StoreIndex*> stale;
  for (const StoreIndex& index : store_indexes) {
    const bool current = std::ranges::any_of(*kept, [&](const auto& name_and_sql) {
      return name_and_sql.first == index.name && name_and_sql.second == index.definition;
    });
    if (!current) stale.push_back(&index);
  }
  return stale;
}

namespace {

// Looked for again inside the open's write transaction: a migration may have rebuilt a table,
// and its indexes with it, and another process may have built some meanwhile.
std::expected<void, StoreError> build_stale_store_indexes(sqlite3& connection) {
  auto stale = stale_store_indexes(connection);
  if (!stale) return std::unexpected(std::move(stale.error()));
  for (const StoreIndex* index : *stale) {
    std::string sql = "DROP INDEX IF EXISTS \"";
    sql.append(index->name).append("\";\n").append(index->definition);
    if (auto built = detail::execute_batch(connection, sql); !built) return built;
  }
  return {};
}

std::expected<void, StoreError> mark_as_store(sqlite3& connection) {
  return detail::execute_batch(
      connection, "PRAGMA application_id = " + std::to_string(store_application_id) + ";");
}

// A file's connection, ready, and the migrations that its open applied.
struct OpenedFile {
  ConnectionHandle connection;
  std::vector<Migration> applied;
};

// The file's settings, its history check and its migrations, in the order that keeps a refused
// file untouched: nothing writes before the recorded history has been checked.
std::expected<OpenedFile, OpenError> open_and_migrate(const fs::path& absolute,
                                                      const fs::path& shown,
                                                      const OpenOptions& options) {
  int flags = detail::base_open_flags();
  if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  auto connection = open_database_file(absolute, shown, flags);
  if (!connection) return std::unexpected(OpenError{std::move(connection.error())});
  sqlite3& db = **connection;
  // Until the open has decided to write, a refusal must leave the file as it found it.
  checkpoint_on_close(db, !holds_a_log(absolute));
  // SQLite falls back to reading when the file may not be written; a store must write.
  if (sqlite3_db_readonly(&db, "main") == 1) {
    return std::unexpected(OpenError{file_failure(SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY),
                                                  shown, "the file may not be written")});
  }
  if (auto configured = detail::configure_connection(db, options.busy_timeout); !configured) {
    return std::unexpected(OpenError{file_failure(configured.error(), shown)});
  }
  const auto timeout_ms =
      std::clamp<std::chrono::milliseconds::rep>(options.busy_timeout.count(), 0, INT_MAX);
  sqlite3_busy_handler(&db, wait_while_busy,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(timeout_ms)));
  // A commit that returned is on the disk, the log's included.
  if (auto synchronous = detail::execute_batch(db, "PRAGMA synchronous = FULL;"); !synchronous) {
    return std::unexpected(OpenError{file_failure(synchronous.error(), shown)});
  }

  const auto& migrations = detail::embedded_migrations();
  if (!migrations) return std::unexpected(OpenError{migrations.error()});
  auto recorded = read_recorded_file(db, shown);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (auto foreign = refuse_foreign(*recorded, shown)) return std::unexpected(std::move(*foreign));
  auto pending = detail::plan_migrations(recorded->history, *migrations);
  if (!pending) return std::unexpected(OpenError{std::move(pending.error())});

  auto mode = journal_mode(db, "PRAGMA journal_mode;");
  if (!mode) return std::unexpected(OpenError{file_failure(mode.error(), shown)});
  auto stale = stale_store_indexes(db);
  if (!stale) return std::unexpected(OpenError{file_failure(stale.error(), shown)});
  const bool marked = recorded->application_id == store_application_id;
  if (pending->empty() && *mode == "wal" && stale->empty() && marked) {
    checkpoint_on_close(db, true);
    return OpenedFile{std::move(*connection), {}};
  }

  if (*mode != "wal") {
    mode = switch_to_wal(db, options.busy_timeout);
    if (!mode) return std::unexpected(OpenError{file_failure(mode.error(), shown)});
    if (*mode != "wal") {
      return std::unexpected(OpenError{
          file_refusal(FileRefusalReason::NoWriteAheadLog, shown, "journal mode " + *mode)});
    }
  }

  // The write lock around the whole run: processes that open the file at the same moment check
  // and apply one after another, and the later ones find nothing left to apply.
  if (auto locked = detail::execute_batch(db, "BEGIN IMMEDIATE"); !locked) {
    return std::unexpected(OpenError{file_failure(locked.error(), shown)});
  }
  auto applied = detail::run_migrations(db, *migrations, detail::TransactionScope::Caller);
  std::optional<OpenError> failure;
  if (!applied) {
    failure = OpenError{std::move(applied.error())};
  } else if (auto indexes = build_stale_store_indexes(db); !indexes) {
    failure = OpenError{file_failure(indexes.error(), shown)};
  } else if (auto mark = mark_as_store(db); !mark) {
    failure = OpenError{file_failure(mark.error(), shown)};
  } else if (auto committed = detail::commit_transaction(db); !committed) {
    failure = applied->empty() ? OpenError{file_failure(committed.error(), shown)}
                               : OpenError{MigrationError{MigrationError::DatabaseFailure{
                                     "error applying update", std::move(committed.error()), {}}}};
  } else {
    checkpoint_on_close(db, true);
    return OpenedFile{std::move(*connection), std::move(*applied)};
  }
  if (sqlite3_get_autocommit(&db) == 0) (void)detail::execute_batch(db, "ROLLBACK");
  // The run was one transaction, now rolled back: nothing it applied stayed.
  if (auto* migration = std::get_if<MigrationError>(&failure->error)) {
    if (auto* database = std::get_if<MigrationError::DatabaseFailure>(&migration->detail)) {
      database->applied.clear();
    }
  }
  return std::unexpected(std::move(*failure));
}

std::expected<OpenedFile, OpenError> open_existing_or_new(const fs::path& path,
                                                          const OpenOptions& options) {
  auto checked = checked_database_path(path);
  if (!checked) return std::unexpected(OpenError{std::move(checked.error())});
  const fs::path& absolute = checked->absolute;
  // SQLite reads an empty file as an empty database; a store file that lost its contents must
  // not pass for a new store where the caller expects an existing one.
  if (!options.create_if_missing && checked->exists && checked->size == 0) {
    return std::unexpected(OpenError{file_refusal(FileRefusalReason::EmptyFile, path)});
  }
  // Nothing is deleted when the open fails: another process may have begun to use a file that
  // this open created. A refusal never creates one (the refusals that concern a missing file
  // come from SQLite's open itself), and a new file that failed later holds at most an empty
  // database, which the next open sets up.
  return open_and_migrate(absolute, path, options);
}

}  // namespace

std::expected<SqliteStore, OpenError> open_file(const fs::path& path, const OpenOptions& options) {
  auto opened = open_existing_or_new(path, options);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return SqliteStore::State::make_store(std::move(opened->connection), std::move(opened->applied));
}

std::expected<std::vector<Migration>, OpenError> migrate_file(const fs::path& path,
                                                              const OpenOptions& options) {
  auto opened = open_existing_or_new(path, options);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->applied);
}

std::int32_t embedded_schema_version() noexcept {
  const auto& migrations = detail::embedded_migrations();
  std::int32_t latest = 0;
  if (migrations) {
    for (const auto& script : *migrations) latest = std::max(latest, script.migration.version);
  }
  return latest;
}

}  // namespace service::db::sqlite
