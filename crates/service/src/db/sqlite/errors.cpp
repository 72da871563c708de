// Kinds, messages and debug forms of the store's error values.
#include <sqlite3.h>

#include <ostream>
#include <sstream>

#include "debug_format.hpp"
#include "service/db/sqlite.hpp"

namespace service::db::sqlite {
namespace {

// Turns the store's error values into a kind, a sentence for people and a debug form. Each error
// holds a variant, and the functions visit it with a set of lambdas that Overloaded joins into one
// callable, so overload resolution picks the lambda for the alternative held. kind() maps that
// alternative to an enumerator, message() builds the sentence, and the stream operators print
// enumerators by name and errors as named fields. The debug forms call kind() and message()
// themselves, and OpenError hands both jobs on to the error it wraps. Nothing here changes an
// error or keeps state between calls.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Deduced without this guide only from clang 17 on; the fuzz build uses clang 16.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

// Also used inside StoreError::message() for a column type mismatch, so these names reach the text
// shown to people as well as the debug form.
std::ostream& operator<<(std::ostream& out, StorageClass storage_class) {
  switch (storage_class) {
    case StorageClass::Null: return out << "Null";
    case StorageClass::Integer: return out << "Integer";
    case StorageClass::Real: return out << "Real";
    case StorageClass::Text: return out << "Text";
    case StorageClass::Blob: return out << "Blob";
  }
  // An enum can hold a number that no case names, for instance after a cast. Such a value is
  // printed as its number, and without this line control would run off the end of a function that
  // must return a stream.
  return out << "StorageClass(" << static_cast<int>(storage_class) << ')';
}

// The switch has no default label, so a compiler with switch warnings on can point out an
// enumerator that lacks a case.
std::ostream& operator<<(std::ostream& out, StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::SqliteFailure: return out << "SqliteFailure";
    case StoreErrorKind::NoRow: return out << "NoRow";
    case StoreErrorKind::ColumnTypeMismatch: return out << "ColumnTypeMismatch";
    case StoreErrorKind::IntegerOutOfRange: return out << "IntegerOutOfRange";
    case StoreErrorKind::TextConversionFailure: return out << "TextConversionFailure";
    case StoreErrorKind::FileRefusal: return out << "FileRefusal";
  }
  return out << "StoreErrorKind(" << static_cast<int>(kind) << ')';
}

// Gives the bare name for the debug form, while refusal_text gives the wording for message(). A
// new reason needs a case in both switches, or it falls through to the number here and to the
// general sentence there.
std::ostream& operator<<(std::ostream& out, FileRefusalReason reason) {
  switch (reason) {
    case FileRefusalReason::InvalidName: return out << "InvalidName";
    case FileRefusalReason::IsADirectory: return out << "IsADirectory";
    case FileRefusalReason::NotARegularFile: return out << "NotARegularFile";
    case FileRefusalReason::SymbolicLink: return out << "SymbolicLink";
    case FileRefusalReason::EmptyFile: return out << "EmptyFile";
    case FileRefusalReason::NotAStoreFile: return out << "NotAStoreFile";
    case FileRefusalReason::NoWriteAheadLog: return out << "NoWriteAheadLog";
    case FileRefusalReason::SameFileAsSource: return out << "SameFileAsSource";
    case FileRefusalReason::DestinationExists: return out << "DestinationExists";
    case FileRefusalReason::DestinationInUse: return out << "DestinationInUse";
    case FileRefusalReason::FilesBesideDestination: return out << "FilesBesideDestination";
    case FileRefusalReason::CreateFailed: return out << "CreateFailed";
    case FileRefusalReason::RenameFailed: return out << "RenameFailed";
    case FileRefusalReason::FlushFailed: return out << "FlushFailed";
  }
  return out << "FileRefusalReason(" << static_cast<int>(reason) << ')';
}

namespace {

// What a refusal of each reason says before the file's name.
std::string_view refusal_text(FileRefusalReason reason) {
  // The returned views point at string literals, which live as long as the program, so a caller
  // may keep them.
  switch (reason) {
    case FileRefusalReason::InvalidName: return "the name cannot name a database file";
    case FileRefusalReason::IsADirectory: return "the name is a directory, not a database file";
    case FileRefusalReason::NotARegularFile: return "the file is not a regular file";
    case FileRefusalReason::SymbolicLink:
      return "the destination is a symbolic link; name the file itself";
    case FileRefusalReason::EmptyFile: return "the file is empty, not a store";
    case FileRefusalReason::NotAStoreFile: return "the file is not a store file";
    case FileRefusalReason::NoWriteAheadLog: return "the file cannot keep a write-ahead log";
    case FileRefusalReason::SameFileAsSource: return "cannot copy a store over its own file";
    case FileRefusalReason::DestinationExists: return "the destination already exists";
    case FileRefusalReason::DestinationInUse:
      return "the destination is open in another connection";
    case FileRefusalReason::FilesBesideDestination:
      return "files of another database lie beside the destination";
    case FileRefusalReason::CreateFailed: return "cannot create the temporary copy";
    case FileRefusalReason::RenameFailed: return "cannot put the copy in place";
    // Unlike the other reasons for a failed copy, this one is reported after the rename has
    // succeeded. backup_database tests for it and then leaves the files alone, so the wording has
    // to say that the copy is there.
    case FileRefusalReason::FlushFailed:
      return "the copy is in place, but its name was not made durable";
  }
  return "the file was refused";
}

// "cards row card_id='X': " before a read error's text, where the row is known.
void write_row(std::ostream& text, const std::string& table, const std::string& row_key) {
  // An empty table means that the row is unknown: nothing is written, even if a key is set. With a
  // table but no key the prefix is just "cards row: ".
  if (table.empty()) return;
  text << table << " row";
  if (!row_key.empty()) text << ' ' << row_key;
  text << ": ";
}

}  // namespace

StoreErrorKind StoreError::kind() const noexcept {
  // There is no catch-all lambda, so a new alternative in the variant does not compile until it is
  // given a kind here.
  return std::visit(
      Overloaded{
          [](const SqliteFailure&) { return StoreErrorKind::SqliteFailure; },
          [](const NoRow&) { return StoreErrorKind::NoRow; },
          [](const ColumnTypeMismatch&) { return StoreErrorKind::ColumnTypeMismatch; },
          [](const IntegerOutOfRange&) { return StoreErrorKind::IntegerOutOfRange; },
          [](const TextConversionFailure&) { return StoreErrorKind::TextConversionFailure; },
          [](const FileRefusal&) { return StoreErrorKind::FileRefusal; },
      },
      detail);
}

int StoreError::primary_code() const noexcept {
  const auto* failure = std::get_if<SqliteFailure>(&detail);
  // Zero stands for "no SQLite code", not for success. Callers can therefore compare without
  // asking for the kind first: switch_to_wal tests for SQLITE_BUSY, and a refusal or a type
  // mismatch cannot match it.
  return failure != nullptr ? failure->primary_code : 0;
}

int StoreError::extended_code() const noexcept {
  const auto* failure = std::get_if<SqliteFailure>(&detail);
  // The extended code carries the primary one in its low byte: 2067, a unique constraint failure,
  // gives 2067 & 0xff = 19, the general constraint code. As above, other kinds of error give zero.
  return failure != nullptr ? failure->extended_code : 0;
}

std::string StoreError::message() const {
  std::ostringstream text;
  std::visit(Overloaded{
                 [&](const SqliteFailure& failure) {
                   // The context, where there is one, goes in front, as in "context: message".
                   if (!failure.context.empty()) text << failure.context << ": ";
                   // This tests whether a message was recorded, not whether it has any characters:
                   // a recorded empty string is written as it is and does not bring in SQLite's
                   // general text.
                   if (failure.message) {
                     text << *failure.message;
                   } else {
                     // Looks the text up from the code alone, so it needs no connection and still
                     // works after the one that failed has been closed.
                     text << sqlite3_errstr(failure.extended_code);
                   }
                 },
                 [&](const NoRow&) { text << "query returned no rows"; },
                 [&](const ColumnTypeMismatch& mismatch) {
                   // With table "cards" and key "card_id='X'" the sentence begins "cards row
                   // card_id='X': column ...", and with no table it begins at "column".
                   write_row(text, mismatch.table, mismatch.row_key);
                   text << "column " << mismatch.column_index << " (" << mismatch.column_name
                        << ") holds a value of storage class " << mismatch.storage_class
                        << ", which the field cannot take";
                 },
                 [&](const IntegerOutOfRange& range) {
                   write_row(text, range.table, range.row_key);
                   text << "column " << range.column_index << " holds " << range.value
                        << ", out of range for the field";
                 },
                 [&](const TextConversionFailure& failure) {
                   write_row(text, failure.table, failure.row_key);
                   // The index is optional. With one, the name is shown as that column's name;
                   // without one, the name itself is the subject of the sentence.
                   if (failure.column_index) {
                     text << "column " << *failure.column_index << " (" << failure.name
                          << ") does not hold valid UTF-8";
                   } else {
                     text << failure.name << " is not valid UTF-8";
                   }
                 },
                 [&](const FileRefusal& refusal) {
                   // Quoted as it is, not escaped: a Windows path reads best with single
                   // backslashes.
                   text << refusal_text(refusal.reason) << ": \"" << refusal.path << '"';
                   // The brackets appear only when there is something to put in them. An
                   // error_code counts as set when its value is not zero.
                   if (!refusal.detail.empty() || refusal.system_error) {
                     text << " (" << refusal.detail;
                     // The colon is needed only between two parts: a detail alone gives "(it is
                     // empty)", a system error alone gives "(reason)", and both give "(detail:
                     // reason)".
                     if (!refusal.detail.empty() && refusal.system_error) text << ": ";
                     if (refusal.system_error) text << refusal.system_error.message();
                     text << ')';
                   }
                 },
             },
             detail);
  return text.str();
}

std::ostream& operator<<(std::ostream& out, const StoreError& error) {
  service::detail::DebugStruct debug(out, "StoreError");
  // Both codes are written for every kind, as zeros when the error did not come from SQLite.
  debug.field("kind", error.kind())
      .field("primary_code", error.primary_code())
      .field("extended_code", error.extended_code());
  std::visit(Overloaded{
                 [&](const StoreError::SqliteFailure& failure) {
                   // Passes on the optional message as stored, not the text that message() would
                   // look up in its place, so the debug form shows what was actually recorded.
                   debug.field("message", failure.message);
                   if (!failure.context.empty()) debug.field("context", failure.context);
                 },
                 [&](const StoreError::NoRow&) {},
                 [&](const StoreError::ColumnTypeMismatch& mismatch) {
                   debug.field("column_index", mismatch.column_index)
                       .field("column_name", mismatch.column_name)
                       .field("storage_class", mismatch.storage_class)
                       .field("table", mismatch.table)
                       .field("row_key", mismatch.row_key);
                 },
                 [&](const StoreError::IntegerOutOfRange& range) {
                   debug.field("column_index", range.column_index)
                       .field("value", range.value)
                       .field("table", range.table)
                       .field("row_key", range.row_key);
                 },
                 [&](const StoreError::TextConversionFailure& failure) {
                   debug.field("column_index", failure.column_index)
                       .field("name", failure.name)
                       .field("table", failure.table)
                       .field("row_key", failure.row_key);
                 },
                 [&](const StoreError::FileRefusal& refusal) {
                   // Only the number of the system error is written here. Its text comes with the
                   // message field added after the visit.
                   debug.field("path", refusal.path)
                       .field("reason", refusal.reason)
                       .field("system_error", refusal.system_error.value())
                       .field("detail", refusal.detail);
                 },
             },
             error.detail);
  // A SQLite failure has already written its message field above, so adding the built sentence for
  // it too would give two fields of the same name.
  if (error.kind() != StoreErrorKind::SqliteFailure) debug.field("message", error.message());
  return out;
}

std::ostream& operator<<(std::ostream& out, MigrationErrorKind kind) {
  switch (kind) {
    case MigrationErrorKind::InvalidName: return out << "InvalidName";
    case MigrationErrorKind::InvalidVersion: return out << "InvalidVersion";
    case MigrationErrorKind::RepeatedVersion: return out << "RepeatedVersion";
    case MigrationErrorKind::DivergentVersion: return out << "DivergentVersion";
    case MigrationErrorKind::MissingVersion: return out << "MissingVersion";
    case MigrationErrorKind::UnparsableHistoryRow: return out << "UnparsableHistoryRow";
    case MigrationErrorKind::DatabaseFailure: return out << "DatabaseFailure";
  }
  return out << "MigrationErrorKind(" << static_cast<int>(kind) << ')';
}

MigrationErrorKind MigrationError::kind() const noexcept {
  // As in StoreError::kind(), each alternative needs its own lambda for this to compile.
  return std::visit(
      Overloaded{
          [](const InvalidName&) { return MigrationErrorKind::InvalidName; },
          [](const InvalidVersion&) { return MigrationErrorKind::InvalidVersion; },
          [](const RepeatedVersion&) { return MigrationErrorKind::RepeatedVersion; },
          [](const DivergentVersion&) { return MigrationErrorKind::DivergentVersion; },
          [](const MissingVersion&) { return MigrationErrorKind::MissingVersion; },
          [](const UnparsableHistoryRow&) { return MigrationErrorKind::UnparsableHistoryRow; },
          [](const DatabaseFailure&) { return MigrationErrorKind::DatabaseFailure; },
      },
      detail);
}

std::string MigrationError::message() const {
  return std::visit(
      Overloaded{
          [](const InvalidName&) -> std::string {
            // The lambda states its return type because a bare literal would make it return a
            // const char*, and std::visit requires the same type from all handlers.
            return "migration name must be in the format V{number}__{name}";
          },
          [](const InvalidVersion&) -> std::string {
            return "migration version must be a valid integer";
          },
          [](const RepeatedVersion& error) {
            return "migration " + error.migration.display_name() +
                   " is repeated, migration versions must be unique";
          },
          [](const DivergentVersion& error) {
            // Names the recorded migration first and the embedded one second, so a reader can see
            // which side is which.
            return "applied migration " + error.applied.display_name() +
                   " is different than filesystem one " + error.embedded.display_name();
          },
          [](const MissingVersion& error) {
            return "migration " + error.migration.display_name() +
                   " is missing from the filesystem";
          },
          [](const UnparsableHistoryRow& error) {
            std::ostringstream text;
            // The checksum column has to hold an unsigned number, and any other column named here
            // is reported as a time. The column's own name starts the sentence in both cases.
            text << (error.column == "checksum" ? "checksum must be a valid u64"
                                                : error.column + " must be a valid RFC 3339 time")
                 << ": the history row of version " << error.version << " holds ";
            // Writes the offending value in debug form rather than raw, which sets it apart from
            // the sentence around it.
            service::detail::write_debug(text, error.text);
            return text.str();
          },
          [](const DatabaseFailure& error) {
            // The step comes first and SQLite's side second: a failed commit in open_and_migrate
            // gives "`error applying update`, `...`".
            return "`" + error.step + "`, `" + error.cause.message() + "`";
          },
      },
      detail);
}

std::ostream& operator<<(std::ostream& out, const MigrationError& error) {
  service::detail::DebugStruct debug(out, "MigrationError");
  debug.field("kind", error.kind()).field("message", error.message());
  // Only a database failure has more to show than its message: the cause with its codes, and the
  // migrations listed as applied. open_and_migrate empties that list after its rollback, since
  // nothing from the run stayed.
  if (const auto* failure = std::get_if<MigrationError::DatabaseFailure>(&error.detail)) {
    debug.field("cause", failure->cause).field("applied", failure->applied);
  }
  return out;
}

std::string OpenError::message() const {
  // One generic lambda is enough because both wrapped error types have a message() that returns a
  // std::string.
  return std::visit([](const auto& wrapped) { return wrapped.message(); }, error);
}

std::ostream& operator<<(std::ostream& out, const OpenError& error) {
  service::detail::DebugStruct debug(out, "OpenError");
  // The field name, "store" or "migration", tells which error was wrapped, and its value is that
  // error's own debug form.
  std::visit(Overloaded{
                 [&](const StoreError& store) { debug.field("store", store); },
                 [&](const MigrationError& migration) { debug.field("migration", migration); },
             },
             error.error);
  return out;
}

}  // namespace service::db::sqlite
