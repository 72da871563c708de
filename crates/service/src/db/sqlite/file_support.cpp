// Database files: what opening one, reporting on one and copying a store into one share. A name
// is never read as a URI, and every failure names the file.
#include "db/sqlite/file_support.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "db/sqlite/migrations.hpp"
#include "db/sqlite/statement.hpp"
#include "platform/files.hpp"

namespace service::db::sqlite::file_support {

namespace fs = std::filesystem;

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
namespace {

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

}  // namespace

// A failure that concerns a file, with the file's name (and, where known, the system's reason)
// in the message: SQLite's own texts for these name no file.
StoreError file_failure(int code, std::string_view what, const fs::path& path,
                        std::string_view reason) {
  const int primary = code & 0xff;
  const bool may_be_the_volume =
      primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY || primary == SQLITE_IOERR;
  if (may_be_the_volume && platform::on_read_only_volume(path)) {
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
StoreError file_refusal(FileRefusalReason reason, const fs::path& path, std::string detail,
                        std::error_code system_error) {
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
  return platform::native_error(code).message();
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

// The files SQLite keeps beside a database.
std::array<fs::path, 4> database_files(const fs::path& database) {
  std::array<fs::path, 4> files{database, database, database, database};
  files[1] += "-wal";
  files[2] += "-shm";
  files[3] += "-journal";
  return files;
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

}  // namespace service::db::sqlite::file_support
