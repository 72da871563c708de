// Database files: opening one as a store, and the query-only looks at a file (its history, its
// checks) and copies of it that leave it as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/errors.hpp"
#include "service/db/sqlite/store.hpp"

namespace service::db::sqlite {

// The number that marks a database file as this library's store (`PRAGMA application_id`,
// bytes 68 to 71 of the file's header, "SVC1" in ASCII). New files get it on creation, files of
// earlier releases (a history, no number) on their next open; a file that carries another
// number belongs to another program and is refused.
inline constexpr std::int32_t store_application_id = 0x53564331;

// How `open_file` treats its file.
struct OpenOptions {
  // Create the file when it does not exist; when false, a missing file is an error.
  bool create_if_missing = true;
  // How long an operation waits for another connection's lock before it fails with SQLite's
  // busy code (5).
  std::chrono::milliseconds busy_timeout{5000};

  bool operator==(const OpenOptions&) const = default;
};

// Opens the database file at `path`, brings it up to the latest migration and hands out a store
// on it. Every write that returned success survives a crash of the process or of the machine
// (write-ahead log, synchronous = FULL), and several processes may open and use the same file
// at once. `path` names a file and nothing else: it is never read as a URI.
//
// Besides its migrations (the store's `migrations_applied_on_open()` lists them), an open builds
// the store's indexes that the file lacks or keeps under another definition, switches the file
// to a write-ahead log and writes the store's application id, where these are still to do;
// `inspect_file` tells beforehand.
//
// A refused open leaves the file as it was and creates nothing: a history written by a newer
// release (a missing version), a changed script (a divergent version), a file that is not a
// database (SQLite's code 26), and, as StoreError::FileRefusal with its reason, another
// program's database (tables without a store history, or another application id:
// NotAStoreFile), an empty file when `create_if_missing` is false (EmptyFile), a device or a
// pipe (NotARegularFile), a directory (IsADirectory), a name holding a NUL or ending in a
// separator (InvalidName); a missing folder or a file that may not be opened is SQLite's code 14,
// a file that may not be written 8. Every such message names the path.
[[nodiscard]] std::expected<SqliteStore, OpenError> open_file(const std::filesystem::path& path,
                                                              const OpenOptions& options = {});

// Opens the database file at `path` as `open_file` does, brings it up to date and closes it
// again: the migrations that this open applied, in order (none for a file that was up to date).
[[nodiscard]] std::expected<std::vector<Migration>, OpenError> migrate_file(
    const std::filesystem::path& path, const OpenOptions& options = {});

// The latest schema version among the migrations this release embeds.
[[nodiscard]] std::int32_t embedded_schema_version() noexcept;

// How one migration stands in a database file, as this release sees it.
enum class MigrationState {
  Applied,    // recorded, and the same as the embedded migration of its version
  Pending,    // embedded, not recorded: the next open applies it
  Divergent,  // recorded under an embedded version, with another name or checksum
  Unknown,    // recorded, not embedded: a newer release wrote it
};

std::ostream& operator<<(std::ostream& out, MigrationState state);

struct MigrationStatus {
  std::int32_t version = 0;
  std::string name;  // the embedded name part; the recorded one for an unknown migration
  MigrationState state = MigrationState::Pending;
  std::optional<std::string> applied_on;  // as recorded
  std::optional<std::uint64_t> recorded_checksum;
  std::optional<std::uint64_t> embedded_checksum;

  bool operator==(const MigrationStatus&) const = default;
};

std::ostream& operator<<(std::ostream& out, const MigrationStatus& status);

// A database file's recorded history beside this release's migrations: what `open_file` would
// do with the file, found by the same reading and checks, without changing anything.
struct FileHistory {
  std::vector<MigrationStatus> migrations;  // every embedded and every recorded one, by version
  std::int32_t recorded_version = 0;        // the latest recorded version; 0 when none is
  std::int32_t embedded_version = 0;        // the latest version this release embeds
  std::optional<MigrationError> refusal;    // why open_file would refuse the file
  std::vector<Migration> pending;           // what open_file would apply, in order
  // What open_file would do besides its migrations: the store's indexes that it would build
  // (missing, or kept under another definition), whether it would switch the file to a
  // write-ahead log, and whether it would write the store's application id.
  std::vector<std::string> indexes_to_build;
  bool switches_to_wal = false;
  bool marks_as_store = false;

  bool operator==(const FileHistory&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FileHistory& history);

// Reads the history that the database file at `path` records and compares it with the embedded
// migrations. The file must exist; it is opened for queries only and left as it was. It is
// refused as `open_file` without `create_if_missing` refuses it (an empty file included).
[[nodiscard]] std::expected<FileHistory, OpenError> inspect_file(const std::filesystem::path& path);

// What SQLite's integrity and foreign-key checks found in a database file.
struct FileCheck {
  // Every problem found, worded as the checks word them: the integrity check's rows, then one
  // "foreign key: ..." row per row that refers to a missing one. Empty for a sound file.
  std::vector<std::string> problems;
  // Damage that stopped the checks part way (SQLite's corruption code, 11); `problems` then holds
  // what they had found before.
  std::optional<StoreError> damage;

  [[nodiscard]] bool sound() const noexcept { return problems.empty() && !damage; }

  bool operator==(const FileCheck&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FileCheck& check);

// SQLite's integrity and foreign-key checks on the database file at `path`, which is opened for
// queries only and left as it was. A file that `open_file` would refuse as it stands (another
// program's database, an empty file, a directory) is refused the same way; a file that cannot be
// read at all, not even its first page, is an error.
[[nodiscard]] std::expected<FileCheck, OpenError> check_file(const std::filesystem::path& path);

// A consistent copy of the database file at `source`, made as `SqliteStore::backup_to` makes one,
// without bringing the file up to date first: a copy taken before an upgrade holds the schema
// that the older release wrote, and a file that `open_file` would refuse can still be copied.
// `source` must exist and be a store file (another program's database and an empty file are
// refused as `open_file` refuses them); it is opened for queries only and left as it was. Takes
// `destination` and `options` as `SqliteStore::backup_to` does, fails as it does, and refuses
// `source` itself as the destination (FileRefusalReason::SameFileAsSource).
[[nodiscard]] std::expected<void, StoreError> backup_file(const std::filesystem::path& source,
                                                          const std::filesystem::path& destination,
                                                          const BackupOptions& options = {});

}  // namespace service::db::sqlite
