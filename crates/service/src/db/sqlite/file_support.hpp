// What the three parts of the file store share (opening a file, reporting on one, copying a
// store into one): the names in messages, the refusals, the checked path and the first look at
// a file's recorded history.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "db/sqlite/connection.hpp"
#include "service/db/sqlite.hpp"

namespace service::db::sqlite::file_support {

using detail::ConnectionHandle;

[[nodiscard]] std::string utf8_text(const std::u8string& text);
[[nodiscard]] std::filesystem::path path_from_utf8(const char* text);

// A failure that concerns a file, with the file's name (and, where known, the system's reason)
// in the message: SQLite's own texts for these name no file.
[[nodiscard]] StoreError file_failure(int code, std::string_view what,
                                      const std::filesystem::path& path,
                                      std::string_view reason = {});
[[nodiscard]] StoreError file_failure(StoreError error, const std::filesystem::path& path);

// The library's own refusal of the file at `path`, which no SQLite code describes.
[[nodiscard]] StoreError file_refusal(FileRefusalReason reason, const std::filesystem::path& path,
                                      std::string detail = {}, std::error_code system_error = {});

// A name that would reach the system as another name, or as a folder.
[[nodiscard]] std::optional<StoreError> refuse_name(const std::filesystem::path& path);

// What the system said about the last failed file access of `connection`, where it said anything.
[[nodiscard]] std::string system_reason(sqlite3* connection);

// Opens `absolute` with `flags` (plus the URI flag the name needs), with the connection's
// failure named after the file.
[[nodiscard]] std::expected<ConnectionHandle, StoreError> open_database_file(
    const std::filesystem::path& absolute, const std::filesystem::path& shown, int flags);

struct CheckedPath {
  std::filesystem::path absolute;
  bool exists = false;
  std::uintmax_t size = 0;
};

// A database file to open: a new name or a regular file (a symbolic link to one included).
[[nodiscard]] std::expected<CheckedPath, StoreError> checked_database_path(
    const std::filesystem::path& path);

// Whether the connection's close may move the log into the database file.
void checkpoint_on_close(sqlite3& connection, bool allowed);

// True when a log with something in it lies beside `database`.
[[nodiscard]] bool holds_a_log(const std::filesystem::path& database);

// The history a file records, read in one read transaction without creating the table: empty
// for a new file. Failures of SQLite itself (such as a file that is not a database) come back as
// the store error they are, naming the file.
struct RecordedFile {
  std::vector<Migration> history;
  bool has_history_table = false;
  bool has_other_objects = false;  // tables, views, indexes or triggers
  std::int32_t application_id = 0;
};

[[nodiscard]] std::expected<RecordedFile, OpenError> read_recorded_file(
    sqlite3& connection, const std::filesystem::path& shown);

// A database of another program is left alone.
[[nodiscard]] std::optional<OpenError> refuse_foreign(const RecordedFile& recorded,
                                                      const std::filesystem::path& shown);

[[nodiscard]] std::expected<std::string, StoreError> journal_mode(sqlite3& connection,
                                                                  std::string_view sql);

// The busy handler of a file's connection; `timeout_ms` is the time-out in milliseconds.
int wait_while_busy(void* timeout_ms, int attempts);

// The files SQLite keeps beside a database: the database itself first.
[[nodiscard]] std::array<std::filesystem::path, 4> database_files(
    const std::filesystem::path& database);

// An existing file, opened for queries only.
[[nodiscard]] std::expected<ConnectionHandle, StoreError> connect_for_queries(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<ConnectionHandle, OpenError> open_for_queries(
    const std::filesystem::path& path);

// One of the store's own indexes, kept by file stores only and outside the migration history.
struct StoreIndex {
  std::string_view name;
  std::string_view definition;
};

// The store's indexes that the file lacks or keeps under another definition.
[[nodiscard]] std::expected<std::vector<const StoreIndex*>, StoreError> stale_store_indexes(
    sqlite3& connection);

}  // namespace service::db::sqlite::file_support
