/*
 * Translates the library's store, open and migration errors into a Failure with a kind, a note and
 * an exit status. failure_of comes first: it picks the most specific name it can find and decides
 * whether the error is a verdict on the file or a failure to do the work. explain_lock and
 * explain_full_disk then refine that Failure in place. Both depend on the SQLite code that
 * failure_of stored and leave a Failure without one untouched.
 */
#include "tool_support/store_failure.hpp"

#include <array>
#include <cstdint>
#include <sstream>
#include <system_error>
#include <variant>

namespace tool_support {
namespace {

namespace fs = std::filesystem;
namespace sq = service::db::sqlite;
using tool_support::Failure;

// These are primary result codes, the low byte of SQLite's extended ones, so a code has to be
// masked with 0xff before it is compared: 778, a failed write, is 3 * 256 + 10 and counts as
// kSqliteIoError.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteIoError = 10;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteFull = 13;
constexpr int kSqliteCantOpen = 14;
// Below this much free space a failed write of the store or its log is the disk being full: a
// write-ahead log and its index need a few pages beside the file before the first write.
constexpr std::uintmax_t kNearlyFull = 1024 * 1024;

// The kinds that scripts match on come from here, so they are exactly what the type's operator<<
// prints.
template <class T>
std::string streamed(const T& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// A primary code of 0 is SQLITE_OK, meaning SQLite itself did not fail, and gives no code.
// Otherwise the extended code is kept, since the primary one can be derived from it.
std::optional<int> sqlite_code(const sq::StoreError& error) {
  if (error.primary_code() != 0) return error.extended_code();
  return std::nullopt;
}

// A name that holds no file to read (a folder, a device, a name that cannot be one) is a file
// that could not be opened, like a missing one.
bool is_verdict(const sq::StoreError::FileRefusal& refusal) {
  switch (refusal.reason) {
    case sq::FileRefusalReason::InvalidName:
    case sq::FileRefusalReason::IsADirectory:
    case sq::FileRefusalReason::NotARegularFile:
    case sq::FileRefusalReason::CreateFailed:
    case sq::FileRefusalReason::RenameFailed:
    case sq::FileRefusalReason::FlushFailed: return false;
    // A reason not listed above counts as a verdict and ends with kExitFound, so a new reason that
    // means the work could not be done has to be added to the list.
    default: return true;
  }
}

std::optional<std::string> refusal_note(const sq::StoreError::FileRefusal& refusal) {
  switch (refusal.reason) {
    case sq::FileRefusalReason::SameFileAsSource:
      return "DEST names FILE itself; a copy needs a name of its own";
    case sq::FileRefusalReason::DestinationInUse:
      return "close every program that has DEST open, or copy to another name";
    case sq::FileRefusalReason::NotAStoreFile:
      return "the tool only reads and replaces the service's own store files";
    case sq::FileRefusalReason::EmptyFile:
      return "an empty file holds no store: restore a copy of the store, or run migrate "
             "--create to set up a new one in it";
    default: return std::nullopt;
  }
}

}  // namespace

std::string sqlite_code_name(int code) {
  // The position in the table is the code itself, from 0 to 28, so the order must not change.
  static constexpr std::array<std::string_view, 29> names{
      "SQLITE_OK",       "SQLITE_ERROR",     "SQLITE_INTERNAL", "SQLITE_PERM",
      "SQLITE_ABORT",    "SQLITE_BUSY",      "SQLITE_LOCKED",   "SQLITE_NOMEM",
      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR",    "SQLITE_CORRUPT",
      "SQLITE_NOTFOUND", "SQLITE_FULL",      "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",
      "SQLITE_EMPTY",    "SQLITE_SCHEMA",    "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
      "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS",    "SQLITE_AUTH",
      "SQLITE_FORMAT",   "SQLITE_RANGE",     "SQLITE_NOTADB",   "SQLITE_NOTICE",
      "SQLITE_WARNING"};
  // The mask drops the extended part and leaves 0 to 255, even for a negative code. 517 gives 5
  // and "SQLITE_BUSY"; 100 lies beyond the table and gives "SQLITE_100".
  const int primary = code & 0xff;
  if (primary >= 0 && static_cast<std::size_t>(primary) < names.size()) {
    return std::string(names[static_cast<std::size_t>(primary)]);
  }
  return "SQLITE_" + std::to_string(primary);
}

std::optional<std::string> refusal_note(const sq::MigrationError& refusal) {
  using Error = sq::MigrationError;
  if (const auto* missing = std::get_if<Error::MissingVersion>(&refusal.detail)) {
    const sq::Migration& migration = missing->migration;
    const std::int32_t known = sq::embedded_schema_version();
    // The version number tells two cases apart. If this release knows versions up to 7, a missing
    // version 9 points to a newer release, while a missing version 4 is a gap in the file's
    // history.
    if (migration.version > known) {
      return migration.display_name() +
             " was written by a newer release of this library (this release knows schema "
             "versions up to " +
             std::to_string(known) + "): use the file with that release or a later one";
    }
    return "the file's history lacks " + migration.display_name() +
           ", which every release applies before the versions recorded after it: another "
           "program wrote the history; restore a copy of the file made before that";
  }
  if (const auto* divergent = std::get_if<Error::DivergentVersion>(&refusal.detail)) {
    return "the file records " + divergent->applied.display_name() + " with checksum " +
           std::to_string(divergent->applied.checksum) + ", this release embeds " +
           divergent->embedded.display_name() + " with checksum " +
           std::to_string(divergent->embedded.checksum) +
           ": the file was brought up by other scripts of that version; use it with the release "
           "that wrote it, or restore a copy of the file made before";
  }
  if (std::holds_alternative<Error::UnparsableHistoryRow>(refusal.detail)) {
    return "another program changed the file's migration history; restore a copy of the file "
           "made before";
  }
  // Other details, a database failure among them, have no advice here.
  return std::nullopt;
}

Failure failure_of(const sq::StoreError& error) {
  // Starts with the general kind and kExitFailed; the steps below replace them as more is known. A
  // SQLite code renames the kind, and a file refusal, handled last, overrides both kind and note.
  Failure failure{streamed(error.kind()), error.message(), std::nullopt, sqlite_code(error),
                  kExitFailed};
  if (failure.sqlite_code) {
    failure.kind = sqlite_code_name(*failure.sqlite_code);
    // Damage is a verdict on a file that was read; `check` tells what SQLite found.
    if ((*failure.sqlite_code & 0xff) == kSqliteCorrupt) {
      failure.status = kExitFound;
      failure.note =
          "the file is damaged: service-store check lists what SQLite finds; restore "
          "a copy made before";
    }
  }
  if (const auto* refusal = error.file_refusal()) {
    failure.kind = streamed(refusal->reason);
    // This assigns even when the reason has no note, so a note set above does not survive a file
    // refusal.
    failure.note = refusal_note(*refusal);
    // Only ever raises the status to kExitFound; a refusal that is no verdict leaves it as it was.
    if (is_verdict(*refusal)) failure.status = kExitFound;
  }
  return failure;
}

Failure failure_of(const sq::OpenError& error) {
  // A store error inside an open error is reported exactly as it would be on its own.
  if (const auto* store = std::get_if<sq::StoreError>(&error.error)) return failure_of(*store);
  Failure failure{"", error.message(), std::nullopt, std::nullopt, kExitFailed};
  if (const auto* migration = std::get_if<sq::MigrationError>(&error.error)) {
    failure.kind = streamed(migration->kind());
    // A database failure during migration is not a refusal of the history, so the status stays
    // kExitFailed and no note is set. Without a SQLite code in its cause, the kind remains the
    // migration error's own.
    if (const auto* failed = std::get_if<sq::MigrationError::DatabaseFailure>(&migration->detail)) {
      failure.sqlite_code = sqlite_code(failed->cause);
      if (failure.sqlite_code) failure.kind = sqlite_code_name(*failure.sqlite_code);
    } else {
      failure.note = refusal_note(*migration);
      failure.status = kExitFound;
    }
  }
  return failure;
}

void explain_lock(Failure& failure, std::string_view file, std::chrono::milliseconds waited,
                  bool can_wait_longer) {
  // Only the busy code and its extended forms qualify; SQLITE_LOCKED, which is 6, does not.
  if (!failure.sqlite_code || (*failure.sqlite_code & 0xff) != kSqliteBusy) return;
  // The cast drops fractions: 2500 ms is reported as 2 s, and 500 ms as 0 s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  std::string note = "another process holds a write transaction on ";
  note.append(file).append(" (waited ").append(std::to_string(seconds)).append(" s); ");
  note.append(can_wait_longer ? "let it finish, or give --busy-timeout SECONDS to wait longer"
                              : "let it finish and try again");
  failure.note = std::move(note);
}

void explain_full_disk(Failure& failure, const fs::path& written) {
  if (!failure.sqlite_code) return;
  const int primary = *failure.sqlite_code & 0xff;
  // Running out of space can also surface as an I/O error or as a file that cannot be opened, so
  // these two are considered as well, but need the free space as evidence below.
  if (primary != kSqliteFull && primary != kSqliteIoError && primary != kSqliteCantOpen) return;
  std::error_code error;
  // A bare name such as "a.db" has an empty parent path, so it is made absolute first. The folder
  // is measured because the file itself may not exist yet.
  fs::path folder = fs::absolute(written, error).parent_path();
  const fs::space_info space = fs::space(folder, error);
  // SQLITE_FULL is believed whatever the free space. The other two need less than 1 MiB: with
  // 512000 bytes free an I/O error becomes DiskFull with "500 KiB free", with 5 MiB free it stays
  // as it was. If the space cannot be read, nothing changes.
  if (error || (primary != kSqliteFull && space.available >= kNearlyFull)) return;
  failure.kind = "DiskFull";
  // The original message is kept after the new opening; the SQLite code and the exit status are
  // not touched.
  failure.message = "the disk is full (" + std::to_string(space.available / 1024) +
                    " KiB free): " + failure.message;
  failure.note = "make room on the disk and run the command again";
}

}  // namespace tool_support
