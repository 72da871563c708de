// Copying a store into a database file: a copy into a new temporary file beside the destination,
// made by the library itself, then put in place in one step that replaces only a store file no
// connection has open, or, when asked, nothing at all.
#include <sqlite3.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "db/sqlite/connection.hpp"
#include "db/sqlite/file_copy.hpp"
#include "db/sqlite/file_support.hpp"
#include "db/sqlite/statement.hpp"
#include "platform/bytes.hpp"
#include "platform/files.hpp"

namespace service::db::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace file_support;

// A placement's failure as the store reports it: a copy in place whose name was not made
// durable is the destination now (FlushFailed), not a copy that failed to arrive.
std::expected<void, StoreError> placement_result(const platform::Placed& placed,
                                                 const fs::path& shown) {
  if (placed) return {};
  if (placed.in_place) {
    return std::unexpected(file_refusal(FileRefusalReason::FlushFailed, shown, {}, placed.error));
  }
  if (placed.error == std::errc::file_exists) {
    return std::unexpected(file_refusal(FileRefusalReason::DestinationExists, shown));
  }
  return std::unexpected(file_refusal(FileRefusalReason::RenameFailed, shown, {}, placed.error));
}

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
}  // namespace

namespace detail {

std::expected<void, StoreError> place_new_file(const fs::path& from, const fs::path& to,
                                               const fs::path& shown, bool link_only) {
  return placement_result(
      platform::place_new(
          from, to, link_only ? platform::NoReplaceWay::HardLink : platform::NoReplaceWay::Rename),
      shown);
}

// The temporary name is one that the library creates itself: SQLite's open cannot refuse an
// existing file (its exclusive flag is for temporary files of its own), and the copy's cleanup
// may only delete what the library created.
std::expected<void, StoreError> copy_to_new_file(sqlite3& source, const fs::path& temporary,
                                                 const fs::path& shown) {
  if (const std::error_code created = platform::create_new_file(temporary)) {
    // The temporary name is the library's own business; the caller knows the destination, and
    // most often what is wrong is its folder.
    std::error_code ignored;
    const fs::path folder = shown.parent_path();
    // Built by appending: GCC 12 at -O3 misreads a literal added to a temporary as an
    // overlapping copy (-Wrestrict).
    std::string named = "\"";
    named.append(utf8_text(folder.u8string())).append("\"");
    std::string detail;
    if (!folder.empty() && !fs::exists(folder, ignored)) {
      detail.append("its folder ").append(named).append(" does not exist");
    } else if (!folder.empty() && !fs::is_directory(folder, ignored)) {
      detail.append(named).append(" is not a folder");
    }
    return std::unexpected(
        file_refusal(FileRefusalReason::CreateFailed, shown, std::move(detail), created));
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

bool recorded_as_store(const RecordedFile& recorded) {
  return recorded.has_history_table || recorded.application_id == store_application_id;
}

StoreError not_a_store(const fs::path& shown) {
  return file_refusal(FileRefusalReason::NotAStoreFile, shown,
                      "only a store file is replaced by a copy");
}

// Whether `target` is plainly another program's database, looked at without changing it. What
// cannot be read says nothing either way.
bool holds_another_programs_database(const fs::path& target, const fs::path& shown) {
  auto connection = connect_for_queries(target);
  if (!connection) return false;
  auto recorded = read_recorded_file(**connection, shown);
  return recorded && !recorded_as_store(*recorded);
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
    if (!recorded || !recorded_as_store(*recorded)) return std::unexpected(not_a_store(shown));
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
    // --force would not help here, so the refusal says why at once.
    if (fs::is_regular_file(status) && holds_another_programs_database(target, destination)) {
      return std::unexpected(not_a_store(destination));
    }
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
  temporary += ".backup-" + platform::random_hex(8) + ".tmp";
  // Removes its own files when it fails.
  if (auto copied = detail::copy_to_new_file(source, temporary, destination); !copied) {
    return copied;
  }
  // A connection that opened the destination while the copy ran would keep its log files.
  std::expected<void, StoreError> placed;
  if (auto companion = companion_present(*target)) {
    placed = std::unexpected(destination_in_use(destination, *companion));
  } else if (options.replace_existing) {
    placed = placement_result(platform::rename_over(temporary, *target), destination);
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
  // Another program's database is refused as an open refuses it; a store whose history an open
  // would refuse is still copied, which is what a copy before an upgrade is for.
  // A history that does not parse, or damage that the first look meets, does not stop a copy: a
  // copy is what such a file needs most.
  auto recorded = read_recorded_file(**connection, source);
  if (recorded) {
    if (auto foreign = refuse_foreign(*recorded, source)) {
      return std::unexpected(std::get<StoreError>(std::move(foreign->error)));
    }
  } else if (const auto* failed = std::get_if<StoreError>(&recorded.error().error);
             failed != nullptr && failed->primary_code() != SQLITE_CORRUPT) {
    return std::unexpected(*failed);
  }
  return backup_database(**connection, destination, options);
}

}  // namespace service::db::sqlite
