// Database files: opening one without ever reading its name as a URI, deciding from its recorded
// history before anything writes, and copying a store into one.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "db/sqlite/connection.hpp"
#include "db/sqlite/migrations.hpp"
#include "db/sqlite/statement.hpp"
#include "random.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace service::db::sqlite {
namespace {

namespace fs = std::filesystem;
using detail::ConnectionHandle;

std::string utf8_text(const std::u8string& text) {
  return std::string(text.begin(), text.end());
}

fs::path path_from_utf8(const char* text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text)));
}

// A file: URI that names exactly `absolute`: every byte other than the unreserved characters,
// '/' and ':' is percent-encoded, so '?', '#' and '%' stay part of the name, and the empty
// authority keeps a name that begins with "file:" or "//" a plain path. SQLite builds may read
// every name as a URI (Debian's does), so a bare path would not be safe either.
std::string file_uri(const fs::path& absolute) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  const std::string path = utf8_text(absolute.generic_u8string());
  std::string uri = "file://";
  if (path.empty() || path.front() != '/') uri += '/';  // a drive letter: file:///C:/...
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                       byte == '~' || byte == '/' || byte == ':';
    if (plain) {
      uri += c;
    } else {
      uri += '%';
      uri += hex[byte >> 4];
      uri += hex[byte & 0x0f];
    }
  }
  return uri;
}

// A failure that concerns a file, with the file's name (and, where known, the system's reason)
// in the message: SQLite's own texts for these name no file.
StoreError file_failure(int code, std::string_view what, const fs::path& path,
                        std::string_view reason = {}) {
  // Quoted as it is, not escaped: a Windows path reads best with single backslashes.
  std::string message(what);
  message.append(": \"").append(utf8_text(path.u8string())).append(1, '"');
  if (!reason.empty()) message.append(" (").append(reason).append(1, ')');
  return StoreError{StoreError::SqliteFailure{code & 0xff, code, std::move(message)}};
}

StoreError file_failure(StoreError error, const fs::path& path) {
  auto* failure = std::get_if<StoreError::SqliteFailure>(&error.detail);
  if (failure == nullptr) return error;
  const std::string what =
      failure->message.value_or(std::string(sqlite3_errstr(failure->extended_code)));
  return file_failure(failure->extended_code, what, path);
}

// What the system said about the last failed file access of `connection`, where it said anything.
std::string system_reason(sqlite3* connection) {
  const int code = connection != nullptr ? sqlite3_system_errno(connection) : 0;
  if (code == 0) return {};
#ifdef _WIN32
  return std::system_category().message(code);
#else
  return std::generic_category().message(code);
#endif
}

// Opens `absolute` with `flags` (plus the URI flag the name needs), with the connection's
// failure named after the file.
std::expected<ConnectionHandle, StoreError> open_database_file(const fs::path& absolute,
                                                               const fs::path& shown, int flags) {
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(file_uri(absolute).c_str(), &raw, flags | SQLITE_OPEN_URI, nullptr);
  ConnectionHandle connection(raw);
  if (opened != SQLITE_OK) {
    return std::unexpected(
        file_failure(opened, sqlite3_errstr(opened), shown, system_reason(connection.get())));
  }
  if (connection == nullptr) return std::unexpected(detail::sqlite_failure(nullptr, SQLITE_NOMEM));
  return connection;
}

// The history a file records, read in one read transaction without creating the table: empty
// for a new file. Failures of SQLite itself (such as a file that is not a database) come back as
// the store error they are, naming the file.
std::expected<std::vector<Migration>, OpenError> read_recorded_history(sqlite3& connection,
                                                                       const fs::path& shown) {
  auto transaction = detail::Transaction::begin(connection);
  if (!transaction) return std::unexpected(OpenError{file_failure(transaction.error(), shown)});
  auto exists = detail::history_table_exists(connection);
  if (!exists) return std::unexpected(OpenError{file_failure(exists.error(), shown)});
  std::vector<Migration> history;
  if (*exists) {
    auto rows = detail::read_history_rows(connection);
    if (!rows) return std::unexpected(OpenError{std::move(rows.error())});
    history = std::move(*rows);
  }
  if (auto ended = transaction->commit(); !ended) {
    return std::unexpected(OpenError{file_failure(ended.error(), shown)});
  }
  return history;
}

std::expected<std::string, StoreError> journal_mode(sqlite3& connection, std::string_view sql) {
  return detail::query_one(connection, sql, [](detail::RowReader& row) { return row.text(0); });
}

// The busy time-out of a file's connection. SQLite's own waits longer and longer between tries
// (up to 100 ms), and a writer that commits in a loop frees the lock only for the moment between
// two of its transactions: a waiter that looks that rarely can miss every such moment until its
// time-out. Looking every millisecond catches one of them.
int wait_while_busy(void* timeout_ms, int attempts) {
  // One busy wait at a time per thread: a connection is used by one thread at a time (the
  // store's lock), and a wait does not nest.
  thread_local std::chrono::steady_clock::time_point started;
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) started = now;
  const auto timeout = std::chrono::milliseconds(reinterpret_cast<std::intptr_t>(timeout_ms));
  if (now - started >= timeout) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

// Switching the journal needs the file to itself for a moment. SQLite answers a switch that
// meets another opener's lock with an immediate busy error rather than waiting (waiting could
// deadlock two switchers), so the switch is retried until the busy time-out has passed.
std::expected<std::string, StoreError> switch_to_wal(sqlite3& connection,
                                                     std::chrono::milliseconds busy_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + busy_timeout;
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

// The file's settings, its history check and its migrations, in the order that keeps a refused
// file untouched: nothing writes before the recorded history has been checked.
// The store's own indexes, kept by file stores only and outside the migration history: without
// them every card write scans both child tables (its cost grows with the file), and a product
// write scans the units for the foreign-key check. The notes index lists its columns in the
// order the full read wants them, so that read is one scan of each index.
struct StoreIndex {
  std::string_view name;
  std::string_view definition;
};

constexpr std::array<StoreIndex, 6> store_indexes{{
    {"card_product_names_by_card",
     "CREATE INDEX IF NOT EXISTS card_product_names_by_card ON card_product_names "
     "(card_id, position, name)"},
    {"notes_by_card",
     "CREATE INDEX IF NOT EXISTS notes_by_card ON notes "
     "(card_id, id DESC, note_date, content, author)"},
    {"serial_instances_by_product",
     "CREATE INDEX IF NOT EXISTS serial_instances_by_product ON serial_instances (product_id)"},
    {"serial_instances_by_card",
     "CREATE INDEX IF NOT EXISTS serial_instances_by_card ON serial_instances "
     "(assigned_card_id)"},
    {"pending_edits_by_entity",
     "CREATE INDEX IF NOT EXISTS pending_edits_by_entity ON pending_edits "
     "(entity_id, edit_type)"},
    // An order import finds the card of each order by its Shopify order id.
    {"cards_by_shopify_order",
     "CREATE INDEX IF NOT EXISTS cards_by_shopify_order ON cards (shopify_order_id)"},
}};

std::expected<bool, StoreError> store_indexes_present(sqlite3& connection) {
  static const std::string count_sql = [] {
    std::string sql = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN (";
    for (const StoreIndex& index : store_indexes) {
      sql.append(index.name == store_indexes.front().name ? "'" : ", '")
          .append(index.name)
          .append("'");
    }
    return sql.append(")");
  }();
  auto count =
      detail::query_one(connection, count_sql, [](detail::RowReader& row) { return row.int64(0); });
  if (!count) return std::unexpected(std::move(count.error()));
  return *count == static_cast<std::int64_t>(store_indexes.size());
}

std::expected<void, StoreError> create_store_indexes(sqlite3& connection) {
  for (const StoreIndex& index : store_indexes) {
    if (auto created = detail::execute_batch(connection, index.definition); !created) {
      return created;
    }
  }
  return {};
}

// A file's connection, ready, and the migrations that its open applied.
struct OpenedFile {
  ConnectionHandle connection;
  std::vector<Migration> applied;
};

std::expected<OpenedFile, OpenError> open_and_migrate(const fs::path& absolute,
                                                      const fs::path& shown,
                                                      const OpenOptions& options) {
  int flags = detail::base_open_flags();
  if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  auto connection = open_database_file(absolute, shown, flags);
  if (!connection) return std::unexpected(OpenError{std::move(connection.error())});
  sqlite3& db = **connection;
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
  auto history = read_recorded_history(db, shown);
  if (!history) return std::unexpected(std::move(history.error()));
  auto pending = detail::plan_migrations(*history, *migrations);
  if (!pending) return std::unexpected(OpenError{std::move(pending.error())});

  auto mode = journal_mode(db, "PRAGMA journal_mode;");
  if (!mode) return std::unexpected(OpenError{file_failure(mode.error(), shown)});
  auto indexed = store_indexes_present(db);
  if (!indexed) return std::unexpected(OpenError{file_failure(indexed.error(), shown)});
  if (pending->empty() && *mode == "wal" && *indexed) {
    return OpenedFile{std::move(*connection), {}};
  }

  if (*mode != "wal") {
    mode = switch_to_wal(db, options.busy_timeout);
    if (!mode) return std::unexpected(OpenError{file_failure(mode.error(), shown)});
    if (*mode != "wal") {
      return std::unexpected(OpenError{file_failure(
          SQLITE_ERROR, "the file cannot keep a write-ahead log", shown, "journal mode " + *mode)});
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
  } else if (auto indexes = create_store_indexes(db); !indexes) {
    failure = OpenError{file_failure(indexes.error(), shown)};
  } else if (auto committed = detail::commit_transaction(db); !committed) {
    failure = applied->empty() ? OpenError{file_failure(committed.error(), shown)}
                               : OpenError{MigrationError{MigrationError::DatabaseFailure{
                                     "error applying update", std::move(committed.error()), {}}}};
  } else {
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

// The files SQLite keeps beside a database.
std::array<fs::path, 4> database_files(const fs::path& database) {
  std::array<fs::path, 4> files{database, database, database, database};
  files[1] += "-wal";
  files[2] += "-shm";
  files[3] += "-journal";
  return files;
}

#ifndef _WIN32
// Makes a rename in `folder` survive a power cut. Windows has no such call: the rename there asks
// for MOVEFILE_WRITE_THROUGH instead.
void sync_folder(const fs::path& folder) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  (void)::fsync(descriptor);
  (void)::close(descriptor);
}
#endif

// Puts `from` in the place of `to` in one step: `to` is either the old file or the new one.
std::expected<void, StoreError> replace_file(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ==
      0) {
    return std::unexpected(
        file_failure(SQLITE_CANTOPEN, "cannot put the copy in place", to,
                     std::system_category().message(static_cast<int>(GetLastError()))));
  }
#else
  std::error_code error;
  fs::rename(from, to, error);
  if (error) {
    return std::unexpected(
        file_failure(SQLITE_CANTOPEN, "cannot put the copy in place", to, error.message()));
  }
  sync_folder(to.parent_path());
#endif
  return {};
}

std::string random_suffix() {
  std::array<std::byte, 8> bytes;
  service::detail::fill_random(bytes);
  constexpr std::string_view hex = "0123456789abcdef";
  std::string text;
  for (const std::byte byte : bytes) {
    text += hex[std::to_integer<unsigned>(byte) >> 4];
    text += hex[std::to_integer<unsigned>(byte) & 0x0f];
  }
  return text;
}

// Copies every page of `source` into the new file `temporary`, durably.
std::expected<void, StoreError> copy_database(sqlite3& source, const fs::path& temporary,
                                              const fs::path& shown) {
  auto connection = open_database_file(
      temporary, shown, detail::base_open_flags() | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto synchronous = detail::execute_batch(**connection, "PRAGMA synchronous = FULL;");
      !synchronous) {
    return std::unexpected(file_failure(synchronous.error(), shown));
  }
  sqlite3_backup* backup = sqlite3_backup_init(connection->get(), "main", &source, "main");
  if (backup == nullptr) {
    return std::unexpected(file_failure(
        detail::sqlite_failure(connection->get(), sqlite3_errcode(connection->get())), shown));
  }
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) {
    // The source's own failure, such as a read error, is reported on the source connection.
    return std::unexpected(file_failure(detail::sqlite_failure(&source, stepped), shown));
  }
  if (finished != SQLITE_OK) {
    return std::unexpected(
        file_failure(detail::sqlite_failure(connection->get(), finished), shown));
  }
  if (const int closed = sqlite3_close(connection->release()); closed != SQLITE_OK) {
    return std::unexpected(file_failure(closed, sqlite3_errstr(closed), shown));
  }
  return {};
}

// An existing file, opened for queries only. Not read-only in SQLite's sense: a read-only
// connection cannot remove the log files that it creates beside a WAL database, and it would
// leave them behind.
std::expected<ConnectionHandle, OpenError> open_for_queries(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (path.empty() || error) {
    return std::unexpected(OpenError{file_failure(SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN),
                                                  path, error ? error.message() : "")});
  }
  if (fs::is_directory(absolute, error)) {
    return std::unexpected(OpenError{file_failure(
        SQLITE_CANTOPEN_ISDIR, sqlite3_errstr(SQLITE_CANTOPEN), path, "it is a directory")});
  }
  auto connection = open_database_file(absolute, path, detail::base_open_flags());
  if (!connection) return std::unexpected(OpenError{std::move(connection.error())});
  sqlite3_busy_handler(connection->get(), wait_while_busy,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(5000)));
  if (auto query_only = detail::execute_batch(**connection, "PRAGMA query_only = ON;");
      !query_only) {
    return std::unexpected(OpenError{file_failure(query_only.error(), path)});
  }
  return std::move(*connection);
}

std::vector<MigrationStatus> describe_history(std::span<const Migration> history,
                                              std::span<const detail::MigrationScript> embedded) {
  std::map<std::int32_t, MigrationStatus> by_version;
  for (const detail::MigrationScript& script : embedded) {
    const Migration& migration = script.migration;
    by_version[migration.version] = MigrationStatus{.version = migration.version,
                                                    .name = migration.name,
                                                    .state = MigrationState::Pending,
                                                    .applied_on = std::nullopt,
                                                    .recorded_checksum = std::nullopt,
                                                    .embedded_checksum = migration.checksum};
  }
  for (const Migration& record : history) {
    auto [status, inserted] = by_version.try_emplace(record.version);
    if (inserted) {
      status->second.version = record.version;
      status->second.name = record.name;
      status->second.state = MigrationState::Unknown;
    } else {
      const bool same =
          status->second.name == record.name && status->second.embedded_checksum == record.checksum;
      status->second.state = same ? MigrationState::Applied : MigrationState::Divergent;
    }
    status->second.applied_on = record.applied_on;
    status->second.recorded_checksum = record.checksum;
  }
  std::vector<MigrationStatus> statuses;
  for (auto& [version, status] : by_version) statuses.push_back(std::move(status));
  return statuses;
}

}  // namespace

std::expected<FileHistory, OpenError> inspect_file(const fs::path& path) {
  auto connection = open_for_queries(path);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto history = read_recorded_history(**connection, path);
  if (!history) return std::unexpected(std::move(history.error()));
  const auto& migrations = detail::embedded_migrations();
  if (!migrations) return std::unexpected(OpenError{migrations.error()});

  FileHistory report;
  report.migrations = describe_history(*history, *migrations);
  for (const Migration& record : *history) {
    report.recorded_version = std::max(report.recorded_version, record.version);
  }
  for (const auto& script : *migrations) {
    report.embedded_version = std::max(report.embedded_version, script.migration.version);
  }
  if (auto pending = detail::plan_migrations(*history, *migrations); pending) {
    for (const detail::MigrationScript* script : *pending) {
      report.pending.push_back(script->migration);
    }
  } else {
    report.refusal = std::move(pending.error());
  }
  return report;
}

std::expected<std::vector<std::string>, OpenError> check_file(const fs::path& path) {
  auto connection = open_for_queries(path);
  if (!connection) return std::unexpected(std::move(connection.error()));
  sqlite3& db = **connection;
  auto integrity = detail::query_all(db, "PRAGMA integrity_check",
                                     [](detail::RowReader& row) { return row.text(0); });
  if (!integrity) return std::unexpected(OpenError{file_failure(integrity.error(), path)});
  std::vector<std::string> problems;
  if (integrity->size() != 1 || integrity->front() != "ok") problems = std::move(*integrity);
  auto orphans = detail::query_all(
      db, "SELECT \"table\", rowid, parent FROM pragma_foreign_key_check",
      [](detail::RowReader& row) {
        const auto rowid = row.optional_int64(1);
        return row.text(0) + " row " + (rowid ? std::to_string(*rowid) : "without rowid") +
               " refers to a missing row of " + row.text(2);
      });
  if (!orphans) return std::unexpected(OpenError{file_failure(orphans.error(), path)});
  for (std::string& orphan : *orphans) problems.push_back("foreign key: " + std::move(orphan));
  return problems;
}

namespace {

std::expected<OpenedFile, OpenError> open_existing_or_new(const fs::path& path,
                                                          const OpenOptions& options) {
  if (path.empty()) {
    return std::unexpected(
        OpenError{file_failure(SQLITE_CANTOPEN, "no database file named", path)});
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) {
    return std::unexpected(OpenError{
        file_failure(SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN), path, error.message())});
  }
  const fs::file_status status = fs::status(absolute, error);
  if (fs::is_directory(status)) {
    return std::unexpected(OpenError{file_failure(
        SQLITE_CANTOPEN_ISDIR, sqlite3_errstr(SQLITE_CANTOPEN), path, "it is a directory")});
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
  return detail::StoreFactory::make(std::move(opened->connection));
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

namespace {

// Copies the database of `source` to `destination` through a temporary file beside it, which is
// renamed into place only once it holds the whole copy.
std::expected<void, StoreError> backup_database(sqlite3& source, const fs::path& destination) {
  std::error_code error;
  const fs::path target = fs::absolute(destination, error);
  if (error || destination.empty()) {
    return std::unexpected(file_failure(SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN),
                                        destination, error.message()));
  }
  if (fs::is_directory(target, error)) {
    return std::unexpected(file_failure(SQLITE_CANTOPEN_ISDIR, sqlite3_errstr(SQLITE_CANTOPEN),
                                        destination, "it is a directory"));
  }
  const char* own_name = sqlite3_db_filename(&source, "main");
  if (own_name != nullptr && *own_name != '\0' && fs::exists(target, error) &&
      fs::equivalent(target, path_from_utf8(own_name), error)) {
    return std::unexpected(
        file_failure(SQLITE_MISUSE, "cannot copy a store over its own file", destination));
  }

  fs::path temporary = target;
  temporary += ".backup-" + random_suffix() + ".tmp";
  auto copied = copy_database(source, temporary, destination);
  if (copied) copied = replace_file(temporary, target);
  if (!copied) {
    for (const fs::path& file : database_files(temporary)) fs::remove(file, error);
  }
  return copied;
}

}  // namespace

std::expected<void, StoreError> SqliteStore::backup_to(const fs::path& destination) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  return backup_database(*connection_, destination);
}

std::expected<void, OpenError> backup_file(const fs::path& source, const fs::path& destination) {
  auto connection = open_for_queries(source);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto copied = backup_database(**connection, destination); !copied) {
    return std::unexpected(OpenError{std::move(copied.error())});
  }
  return {};
}

}  // namespace service::db::sqlite
