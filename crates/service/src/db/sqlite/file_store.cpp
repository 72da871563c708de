// Database files: opening one without ever reading its name as a URI, deciding from its recorded
// history before anything writes, and copying a store into one.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
#include "db/sqlite/file_copy.hpp"
#include "db/sqlite/migrations.hpp"
#include "db/sqlite/statement.hpp"
#include "random.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/statvfs.h>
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

// Whether `path`, or the folder that would hold it, lies on a file system mounted read-only.
// SQLite's texts for that case ("unable to open database file", "attempt to write a readonly
// database") and the errno it keeps (ENOENT from its fallback to a read-only open) hide it.
bool on_read_only_file_system(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  std::error_code error;
  fs::path probe = path;
  if (!fs::exists(fs::symlink_status(probe, error))) probe = probe.parent_path();
  if (probe.empty()) probe = ".";
  struct statvfs volume {};
  return statvfs(probe.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0;
#endif
}

// A failure that concerns a file, with the file's name (and, where known, the system's reason)
// in the message: SQLite's own texts for these name no file.
StoreError file_failure(int code, std::string_view what, const fs::path& path,
                        std::string_view reason = {}) {
  const int primary = code & 0xff;
  const bool may_be_the_volume =
      primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY || primary == SQLITE_IOERR;
  if (may_be_the_volume && on_read_only_file_system(path)) {
    static const std::string read_only = std::generic_category().message(EROFS);
    reason = read_only;
  }
  // Quoted as it is, not escaped: a Windows path reads best with single backslashes.
  std::string message(what);
  message.append(": \"").append(utf8_text(path.u8string())).append(1, '"');
  if (!reason.empty()) message.append(" (").append(reason).append(1, ')');
  return StoreError{StoreError::SqliteFailure{code & 0xff, code, std::move(message)}};
}

// The library's own refusal of the file at `path`, which no SQLite code describes.
StoreError file_refusal(FileRefusalReason reason, const fs::path& path, std::string detail = {},
                        std::error_code system_error = {}) {
  return StoreError{
      StoreError::FileRefusal{utf8_text(path.u8string()), reason, system_error, std::move(detail)}};
}

StoreError file_failure(StoreError error, const fs::path& path) {
  auto* failure = std::get_if<StoreError::SqliteFailure>(&error.detail);
  if (failure == nullptr) return error;
  const std::string what =
      failure->message.value_or(std::string(sqlite3_errstr(failure->extended_code)));
  return file_failure(failure->extended_code, what, path);
}

// A name that would reach the system as another name, or as a folder: a NUL ends the name
// early, and a trailing separator names a folder where a file is meant.
std::optional<StoreError> refuse_name(const fs::path& path) {
  if (path.empty()) return file_refusal(FileRefusalReason::InvalidName, path, "it is empty");
  if (path.native().find(fs::path::value_type{}) != fs::path::string_type::npos) {
    return file_refusal(FileRefusalReason::InvalidName, path, "it holds a NUL character");
  }
  if (!path.has_filename()) {
    return file_refusal(FileRefusalReason::InvalidName, path, "it ends in a separator");
  }
  return std::nullopt;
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

struct CheckedPath {
  fs::path absolute;
  bool exists = false;
  std::uintmax_t size = 0;
};

// A database file to open: a new name or a regular file (a symbolic link to one included), never
// a device, a pipe or a folder, which SQLite would meet only at its first read, after creating a
// journal beside it.
std::expected<CheckedPath, StoreError> checked_database_path(const fs::path& path) {
  if (auto refused = refuse_name(path)) return std::unexpected(std::move(*refused));
  std::error_code error;
  CheckedPath checked{fs::absolute(path, error)};
  if (error) return std::unexpected(file_refusal(FileRefusalReason::InvalidName, path, {}, error));
  const fs::file_status status = fs::status(checked.absolute, error);
  if (fs::is_directory(status)) {
    return std::unexpected(file_refusal(FileRefusalReason::IsADirectory, path));
  }
  checked.exists = fs::exists(status);
  if (checked.exists && !fs::is_regular_file(status)) {
    return std::unexpected(file_refusal(FileRefusalReason::NotARegularFile, path));
  }
  if (checked.exists) checked.size = fs::file_size(checked.absolute, error);
  return checked;
}

// Whether the connection's close may move the log into the database file. A connection that
// only looks keeps the file as it was, a log left by a killed writer included: the next writer
// takes that log in.
void checkpoint_on_close(sqlite3& connection, bool allowed) {
  (void)sqlite3_db_config(&connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, allowed ? 0 : 1, nullptr);
}

// True when a log with something in it lies beside `database`: a writer is at work, or one was
// killed before it could take its log into the file. Without one, a close that may checkpoint
// only removes the empty log files that the connection itself created.
bool holds_a_log(const fs::path& database) {
  fs::path log = database;
  log += "-wal";
  std::error_code error;
  const auto size = fs::file_size(log, error);
  return !error && size > 0;
}

// The history a file records, read in one read transaction without creating the table: empty
// for a new file. Failures of SQLite itself (such as a file that is not a database) come back as
// the store error they are, naming the file.
struct RecordedFile {
  std::vector<Migration> history;
  bool has_history_table = false;
  bool has_other_objects = false;  // tables, views, indexes or triggers
  std::int32_t application_id = 0;
};

std::expected<RecordedFile, OpenError> read_recorded_file(sqlite3& connection,
                                                          const fs::path& shown) {
  auto transaction = detail::Transaction::begin(connection);
  if (!transaction) return std::unexpected(OpenError{file_failure(transaction.error(), shown)});
  auto exists = detail::history_table_exists(connection);
  if (!exists) return std::unexpected(OpenError{file_failure(exists.error(), shown)});
  RecordedFile recorded;
  recorded.has_history_table = *exists;
  if (*exists) {
    auto rows = detail::read_history_rows(connection);
    if (!rows) return std::unexpected(OpenError{std::move(rows.error())});
    recorded.history = std::move(*rows);
  }
  auto objects = detail::query_one(
      connection, "SELECT COUNT(*) FROM sqlite_master WHERE name <> 'schema_history'",
      [](detail::RowReader& row) { return row.int64(0); });
  if (!objects) return std::unexpected(OpenError{file_failure(objects.error(), shown)});
  recorded.has_other_objects = *objects > 0;
  auto id = detail::query_one(connection, "PRAGMA application_id",
                              [](detail::RowReader& row) { return row.int64(0); });
  if (!id) return std::unexpected(OpenError{file_failure(id.error(), shown)});
  recorded.application_id = static_cast<std::int32_t>(*id);
  if (auto ended = transaction->commit(); !ended) {
    return std::unexpected(OpenError{file_failure(ended.error(), shown)});
  }
  return recorded;
}

// A database of another program is left alone: one that carries another application id, or
// one with a schema but no store history (the migrations would be laid over its tables).
std::optional<OpenError> refuse_foreign(const RecordedFile& recorded, const fs::path& shown) {
  if (recorded.application_id != 0 && recorded.application_id != store_application_id) {
    return OpenError{file_refusal(
        FileRefusalReason::NotAStoreFile, shown,
        "another program's database, application id " + std::to_string(recorded.application_id))};
  }
  if (!recorded.has_history_table && recorded.has_other_objects &&
      recorded.application_id != store_application_id) {
    return OpenError{file_refusal(FileRefusalReason::NotAStoreFile, shown,
                                  "another program's database: tables but no store history")};
  }
  return std::nullopt;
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

// The file's settings, its history check and its migrations, in the order that keeps a refused
// file untouched: nothing writes before the recorded history has been checked.
// The store's own indexes, kept by file stores only and outside the migration history: without
// them every card write scans both child tables (its cost grows with the file), and a product
// write scans the units for the foreign-key check. The notes index lists its columns in the
// order the full read wants them, so that read is one scan of each index.
//
// A definition is its own version: SQLite keeps the text of each CREATE INDEX as written, so an
// index whose kept text differs (an older release's, or one another program changed under the
// same name) is built anew by the next open.
struct StoreIndex {
  std::string_view name;
  std::string_view definition;
};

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

// The store's indexes that the file lacks or keeps under another definition, in the order of
// `store_indexes`.
std::expected<std::vector<const StoreIndex*>, StoreError> stale_store_indexes(sqlite3& connection) {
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
std::error_code sync_folder(const fs::path& folder) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return {errno, std::generic_category()};
  std::error_code error;
  if (::fsync(descriptor) != 0) error.assign(errno, std::generic_category());
  (void)::close(descriptor);
  return error;
}
#endif

// Puts `from` in the place of `to` in one step: `to` is either the old file or the new one.
std::expected<void, StoreError> replace_file(const fs::path& from, const fs::path& to,
                                             const fs::path& shown) {
#ifdef _WIN32
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ==
      0) {
    return std::unexpected(
        file_refusal(FileRefusalReason::RenameFailed, shown, {},
                     {static_cast<int>(GetLastError()), std::system_category()}));
  }
#else
  std::error_code error;
  fs::rename(from, to, error);
  if (error) {
    return std::unexpected(file_refusal(FileRefusalReason::RenameFailed, shown, {}, error));
  }
  // The copy is in place but may not survive a power cut: not the durable success promised.
  if (const std::error_code synced = sync_folder(to.parent_path()); synced) {
    return std::unexpected(file_refusal(FileRefusalReason::FlushFailed, shown, {}, synced));
  }
#endif
  return {};
}

}  // namespace

namespace detail {

// Gives `from` the name `to` in one step, unless a file of that name exists, whatever made it
// and however late: the system refuses the name, never a check before it. On Linux the rename
// itself refuses; where the file system cannot (EINVAL, ENOSYS), a hard link does, which fails
// on an existing name as well, and the old name goes afterwards.
std::expected<void, StoreError> place_new_file(const fs::path& from, const fs::path& to,
                                               const fs::path& shown, bool link_only) {
#ifdef _WIN32
  (void)link_only;
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
      return std::unexpected(file_refusal(FileRefusalReason::DestinationExists, shown));
    }
    return std::unexpected(file_refusal(FileRefusalReason::RenameFailed, shown, {},
                                        {static_cast<int>(code), std::system_category()}));
  }
#else
  int failed = -1;
  int code = ENOSYS;
#ifdef __linux__
  if (!link_only) {
    failed = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    code = failed != 0 ? errno : 0;
  }
#else
  (void)link_only;
#endif
  if (failed != 0 && (code == EINVAL || code == ENOSYS)) {
    failed = ::link(from.c_str(), to.c_str());
    code = failed != 0 ? errno : 0;
    // Both names now lead to the copy; the temporary one goes. Should that fail, the copy is in
    // place all the same, and the name left over is like that of a copy killed midway.
    if (failed == 0) (void)::unlink(from.c_str());
  }
  if (failed != 0) {
    if (code == EEXIST) {
      return std::unexpected(file_refusal(FileRefusalReason::DestinationExists, shown));
    }
    return std::unexpected(
        file_refusal(FileRefusalReason::RenameFailed, shown, {}, {code, std::generic_category()}));
  }
  if (const std::error_code synced = sync_folder(to.parent_path()); synced) {
    return std::unexpected(file_refusal(FileRefusalReason::FlushFailed, shown, {}, synced));
  }
#endif
  return {};
}

}  // namespace detail

namespace {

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

// Creates `path` as a new, empty file; fails when any file of that name exists. SQLite's open
// cannot do this (its exclusive flag is for temporary files of its own), and the copy's cleanup
// may only delete what the library created.
std::expected<void, StoreError> copy_database(sqlite3& source, const fs::path& temporary,
                                              const fs::path& shown);

std::error_code create_new_file(const fs::path& path) {
#ifdef _WIN32
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return {static_cast<int>(GetLastError()), std::system_category()};
  }
  CloseHandle(file);
#else
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (descriptor < 0) return {errno, std::generic_category()};
  (void)::close(descriptor);
#endif
  return {};
}

}  // namespace

namespace detail {

std::expected<void, StoreError> copy_to_new_file(sqlite3& source, const fs::path& temporary,
                                                 const fs::path& shown) {
  if (const std::error_code created = create_new_file(temporary); created) {
    return std::unexpected(file_refusal(FileRefusalReason::CreateFailed, temporary, {}, created));
  }
  auto copied = copy_database(source, temporary, shown);
  if (!copied) {
    std::error_code ignored;
    for (const fs::path& file : database_files(temporary)) fs::remove(file, ignored);
  }
  return copied;
}

}  // namespace detail

namespace {

// Copies every page of `source` into `temporary`, a new empty file, durably.
std::expected<void, StoreError> copy_database(sqlite3& source, const fs::path& temporary,
                                              const fs::path& shown) {
  // An empty file is an empty database to SQLite.
  auto connection = open_database_file(temporary, shown, detail::base_open_flags());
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
  if (stepped != SQLITE_DONE || finished != SQLITE_OK) {
    // The finish leaves a failure of the copy's side (a write, a sync) on the copy's connection;
    // a failure to read the source is the source connection's. Neither holds the other's text.
    sqlite3* copy = connection->get();
    const int code = stepped != SQLITE_DONE ? stepped : finished;
    if (sqlite3_errcode(copy) != SQLITE_OK) {
      return std::unexpected(file_failure(sqlite3_extended_errcode(copy), sqlite3_errmsg(copy),
                                          shown, system_reason(copy)));
    }
    if ((sqlite3_errcode(&source) & 0xff) == (code & 0xff)) {
      return std::unexpected(file_failure(detail::sqlite_failure(&source, code), shown));
    }
    return std::unexpected(file_failure(code, sqlite3_errstr(code), shown));
  }
  // A close that fails keeps the handle, which the connection's owner then closes for good.
  if (const int closed = sqlite3_close(connection->get()); closed != SQLITE_OK) {
    return std::unexpected(file_failure(closed, sqlite3_errstr(closed), shown));
  }
  (void)connection->release();
  return {};
}

// An existing file, opened for queries only. Not read-only in SQLite's sense: a read-only
// connection cannot remove the log files that it creates beside a WAL database, and it would
// leave them behind.
std::expected<ConnectionHandle, StoreError> connect_for_queries(const fs::path& path) {
  auto checked = checked_database_path(path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const fs::path& absolute = checked->absolute;
  auto connection = open_database_file(absolute, path, detail::base_open_flags());
  if (!connection) return std::unexpected(std::move(connection.error()));
  checkpoint_on_close(**connection, !holds_a_log(absolute));
  sqlite3_busy_handler(connection->get(), wait_while_busy,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(5000)));
  if (auto query_only = detail::execute_batch(**connection, "PRAGMA query_only = ON;");
      !query_only) {
    return std::unexpected(file_failure(query_only.error(), path));
  }
  return std::move(*connection);
}

std::expected<ConnectionHandle, OpenError> open_for_queries(const fs::path& path) {
  auto connection = connect_for_queries(path);
  if (!connection) return std::unexpected(OpenError{std::move(connection.error())});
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
  sqlite3& db = **connection;
  auto recorded = read_recorded_file(db, path);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (auto foreign = refuse_foreign(*recorded, path)) return std::unexpected(std::move(*foreign));
  const std::vector<Migration>& history = recorded->history;
  const auto& migrations = detail::embedded_migrations();
  if (!migrations) return std::unexpected(OpenError{migrations.error()});

  FileHistory report;
  report.migrations = describe_history(history, *migrations);
  for (const Migration& record : history) {
    report.recorded_version = std::max(report.recorded_version, record.version);
  }
  for (const auto& script : *migrations) {
    report.embedded_version = std::max(report.embedded_version, script.migration.version);
  }
  if (auto pending = detail::plan_migrations(history, *migrations); pending) {
    for (const detail::MigrationScript* script : *pending) {
      report.pending.push_back(script->migration);
    }
  } else {
    report.refusal = std::move(pending.error());
  }
  // Before its migrations have run, a file may lack indexes of tables that they create: the
  // open builds those too.
  auto stale = stale_store_indexes(db);
  if (!stale) return std::unexpected(OpenError{file_failure(stale.error(), path)});
  for (const StoreIndex* index : *stale) report.indexes_to_build.emplace_back(index->name);
  auto mode = journal_mode(db, "PRAGMA journal_mode;");
  if (!mode) return std::unexpected(OpenError{file_failure(mode.error(), path)});
  report.switches_to_wal = *mode != "wal";
  report.marks_as_store = recorded->application_id != store_application_id;
  return report;
}

std::expected<std::vector<std::string>, OpenError> check_file(const fs::path& path) {
  auto connection = open_for_queries(path);
  if (!connection) return std::unexpected(std::move(connection.error()));
  sqlite3& db = **connection;
  // Both checks look at one committed state, whatever another process writes meanwhile.
  auto transaction = detail::Transaction::begin(db);
  if (!transaction) return std::unexpected(OpenError{file_failure(transaction.error(), path)});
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

namespace {

// The first of the files SQLite keeps beside `database` that exists, if any.
std::optional<fs::path> companion_present(const fs::path& database) {
  const auto files = database_files(database);
  for (std::size_t i = 1; i < files.size(); ++i) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(files[i], error))) return files[i];
  }
  return std::nullopt;
}

StoreError destination_in_use(const fs::path& shown, const fs::path& companion) {
  return file_refusal(FileRefusalReason::DestinationInUse, shown,
                      utf8_text(companion.filename().u8string()) + " lies beside it");
}

// An existing destination may only be a store file that no connection has open. Opening it
// takes in what its log holds, and the close, once the last connection, removes the log files:
// otherwise SQLite would replay that old log onto the copy renamed over it.
std::expected<void, StoreError> clear_store_destination(const fs::path& target,
                                                        const fs::path& shown) {
  {
    auto connection = open_database_file(target, shown, detail::base_open_flags());
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto recorded = read_recorded_file(**connection, shown);
    // What SQLite itself says of the file (not a database at all, busy) stays SQLite's word.
    if (!recorded) {
      if (auto* store_error = std::get_if<StoreError>(&recorded.error().error)) {
        return std::unexpected(std::move(*store_error));
      }
    }
    const bool store = recorded && (recorded->has_history_table ||
                                    recorded->application_id == store_application_id);
    if (!store) {
      return std::unexpected(file_refusal(FileRefusalReason::NotAStoreFile, shown,
                                          "only a store file is replaced by a copy"));
    }
  }
  if (auto companion = companion_present(target)) {
    return std::unexpected(destination_in_use(shown, *companion));
  }
  return {};
}

// Refuses a destination that is not a new name or an existing store file, before anything is
// created: a device, a pipe, a symbolic link, a folder or another program's file is never
// replaced by a copy, and without `replace_existing` no existing name at all.
std::expected<fs::path, StoreError> checked_destination(sqlite3& source,
                                                        const fs::path& destination,
                                                        const BackupOptions& options) {
  if (auto refused = refuse_name(destination)) return std::unexpected(std::move(*refused));
  std::error_code error;
  const fs::path target = fs::absolute(destination, error);
  if (error) {
    return std::unexpected(file_refusal(FileRefusalReason::InvalidName, destination, {}, error));
  }
  const fs::file_status status = fs::symlink_status(target, error);
  const bool exists = fs::exists(status);
  const char* own_name = sqlite3_db_filename(&source, "main");
  if (exists && own_name != nullptr && *own_name != '\0' &&
      fs::equivalent(target, path_from_utf8(own_name), error)) {
    return std::unexpected(file_refusal(FileRefusalReason::SameFileAsSource, destination));
  }
  // Refused here already so that no copy is made in vain; the placement refuses the name again
  // should it appear meanwhile.
  if (exists && !options.replace_existing) {
    return std::unexpected(file_refusal(FileRefusalReason::DestinationExists, destination));
  }
  if (fs::is_directory(status)) {
    return std::unexpected(file_refusal(FileRefusalReason::IsADirectory, destination));
  }
  if (fs::is_symlink(status)) {
    return std::unexpected(file_refusal(FileRefusalReason::SymbolicLink, destination));
  }
  if (!exists) {
    // The log files of a database that is gone would be replayed onto the copy.
    if (auto companion = companion_present(target)) {
      return std::unexpected(file_refusal(FileRefusalReason::FilesBesideDestination, destination,
                                          utf8_text(companion->filename().u8string())));
    }
    return target;
  }
  if (!fs::is_regular_file(status)) {
    return std::unexpected(file_refusal(FileRefusalReason::NotARegularFile, destination));
  }
  if (auto cleared = clear_store_destination(target, destination); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  return target;
}

// Copies the database of `source` to `destination` through a temporary file beside it, which is
// renamed into place only once it holds the whole copy.
std::expected<void, StoreError> backup_database(sqlite3& source, const fs::path& destination,
                                                const BackupOptions& options) {
  auto target = checked_destination(source, destination, options);
  if (!target) return std::unexpected(std::move(target.error()));

  fs::path temporary = *target;
  temporary += ".backup-" + random_suffix() + ".tmp";
  // Removes its own files when it fails.
  if (auto copied = detail::copy_to_new_file(source, temporary, destination); !copied) {
    return copied;
  }
  // A connection that opened the destination while the copy ran would keep its log files.
  std::expected<void, StoreError> placed;
  if (auto companion = companion_present(*target)) {
    placed = std::unexpected(destination_in_use(destination, *companion));
  } else if (options.replace_existing) {
    placed = replace_file(temporary, *target, destination);
  } else {
    placed = detail::place_new_file(temporary, *target, destination);
  }
  // A copy in place whose name was not made durable is the destination now, not a leftover.
  const auto* refusal = placed ? nullptr : placed.error().file_refusal();
  if (!placed && (refusal == nullptr || refusal->reason != FileRefusalReason::FlushFailed)) {
    std::error_code ignored;
    for (const fs::path& file : database_files(temporary)) fs::remove(file, ignored);
  }
  return placed;
}

}  // namespace

std::expected<void, StoreError> SqliteStore::backup_to(const fs::path& destination,
                                                       const BackupOptions& options) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  return backup_database(connection(), destination, options);
}

std::expected<void, StoreError> backup_file(const fs::path& source, const fs::path& destination,
                                            const BackupOptions& options) {
  auto connection = connect_for_queries(source);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return backup_database(**connection, destination, options);
}

}  // namespace service::db::sqlite
