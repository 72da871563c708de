// What the store's operations and opens return when they fail: the store's own error, the
// migration runner's refusals, and the two joined for an open.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace service::db::sqlite {

// The storage class of a value as SQLite holds it.
enum class StorageClass { Null, Integer, Real, Text, Blob };

std::ostream& operator<<(std::ostream& out, StorageClass storage_class);

enum class StoreErrorKind {
  SqliteFailure,
  NoRow,
  ColumnTypeMismatch,
  IntegerOutOfRange,
  TextConversionFailure,
  FileRefusal,
};

std::ostream& operator<<(std::ostream& out, StoreErrorKind kind);

// Why the library itself refused a file or failed to put one in place, where SQLite was never
// asked or had nothing to say.
enum class FileRefusalReason {
  InvalidName,             // empty, holding a NUL, ending in a separator, or not resolvable
  IsADirectory,            // a folder where a database file is meant
  NotARegularFile,         // a device, a pipe or a socket
  SymbolicLink,            // a destination that is a link; the file itself must be named
  EmptyFile,               // an empty file where an existing store is expected
  NotAStoreFile,           // another program's database, or a destination that is no store file
  NoWriteAheadLog,         // the file system cannot keep the store's write-ahead log
  SameFileAsSource,        // a copy over the very file it is taken from
  DestinationExists,       // a copy that was not to replace an existing name
  DestinationInUse,        // a destination that another connection has open
  FilesBesideDestination,  // log files of another database beside a new destination
  CreateFailed,            // the temporary copy could not be created (system_error says why)
  RenameFailed,            // the copy could not be renamed into place (system_error says why)
  FlushFailed,             // the copy is in place, but the rename was not made durable
};

std::ostream& operator<<(std::ostream& out, FileRefusalReason reason);

// The error of every store operation: a failure that SQLite reported, or a value that the
// library refused to map between SQLite and a record.
struct StoreError {
  // SQLite refused a call. The extended code refines the primary one (787, a foreign-key
  // violation, is a 19, a constraint violation).
  struct SqliteFailure {
    int primary_code = 0;
    int extended_code = 0;
    std::optional<std::string> message;  // SQLite's own text for the connection, where it gave one
    // Which part of a many-part call SQLite stopped at, such as "cards[3] (card_id 'X')" for a
    // batch write; message() puts it first. Empty where the call has one part.
    std::string context = {};
    bool operator==(const SqliteFailure&) const = default;
  };
  // A single-row query found no row; the optional reads turn this into an absent result.
  struct NoRow {
    bool operator==(const NoRow&) const = default;
  };
  // The three read failures below name the row that holds the value where the read knows it:
  // `table` and `row_key`, the row's key as SQL would write it ("card_id='X'", or "rowid=7" for
  // a table without a single key column). Both are empty where no row is known.

  // A column holds a storage class that the field cannot take (NULL for a required field, TEXT
  // for an integer field).
  struct ColumnTypeMismatch {
    int column_index = 0;
    std::string column_name;
    StorageClass storage_class = StorageClass::Null;
    std::string table = {};
    std::string row_key = {};
    bool operator==(const ColumnTypeMismatch&) const = default;
  };
  // An INTEGER column holds a value that does not fit the field.
  struct IntegerOutOfRange {
    int column_index = 0;
    std::int64_t value = 0;
    std::string table = {};
    std::string row_key = {};
    bool operator==(const IntegerOutOfRange&) const = default;
  };
  // A text that is not valid UTF-8: read from a TEXT column (column index and name), or handed
  // to a write (no index; the name says which field or parameter held it). Such a text is
  // refused before the write runs any statement.
  struct TextConversionFailure {
    std::optional<int> column_index;
    std::string name;
    std::string table = {};
    std::string row_key = {};
    bool operator==(const TextConversionFailure&) const = default;
  };
  // The library refused a file, or a step of putting a copy in place failed, without SQLite
  // having reported anything: `path` as the caller named it, and the system's own error where
  // the system refused a call (empty otherwise). `detail` adds what was found, such as
  // "application id 1234" or "journal mode delete".
  struct FileRefusal {
    std::string path;
    FileRefusalReason reason = FileRefusalReason::InvalidName;
    std::error_code system_error = {};
    std::string detail = {};
    bool operator==(const FileRefusal&) const = default;
  };

  std::variant<SqliteFailure, NoRow, ColumnTypeMismatch, IntegerOutOfRange, TextConversionFailure,
               FileRefusal>
      detail;

  [[nodiscard]] StoreErrorKind kind() const noexcept;
  // SQLite's result codes; 0 for the errors that the library itself detects (a file refusal
  // included).
  [[nodiscard]] int primary_code() const noexcept;
  [[nodiscard]] int extended_code() const noexcept;
  // SQLite's message for a SQLite failure, else the library's description of the error.
  [[nodiscard]] std::string message() const;

  [[nodiscard]] bool is_no_row() const noexcept { return kind() == StoreErrorKind::NoRow; }
  [[nodiscard]] bool is_constraint_violation() const noexcept { return primary_code() == 19; }
  [[nodiscard]] bool is_foreign_key_violation() const noexcept { return extended_code() == 787; }
  // The library's own refusal of a file, with its reason; null for every other error.
  [[nodiscard]] const FileRefusal* file_refusal() const noexcept {
    return std::get_if<FileRefusal>(&detail);
  }

  bool operator==(const StoreError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const StoreError& error);

enum class MigrationPrefix { Versioned, Unversioned };

// One migration as the migration runner sees it: an embedded script, or a row of the history
// table. Displayed as prefix letter, version, "__" and name part, such as V1__initial_schema.
struct Migration {
  MigrationPrefix prefix = MigrationPrefix::Versioned;
  std::int32_t version = 0;
  std::string name;  // the name part, such as "initial_schema"
  std::uint64_t checksum = 0;
  std::optional<std::string> applied_on;  // RFC 3339 UTC text, absent until applied

  [[nodiscard]] std::string display_name() const;

  bool operator==(const Migration&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Migration& migration);

enum class MigrationErrorKind {
  InvalidName,
  InvalidVersion,
  RepeatedVersion,
  DivergentVersion,
  MissingVersion,
  UnparsableHistoryRow,
  DatabaseFailure,
};

std::ostream& operator<<(std::ostream& out, MigrationErrorKind kind);

// Why the migration runner refused a database or failed to bring it up to date.
struct MigrationError {
  struct InvalidName {
    std::string name;
    bool operator==(const InvalidName&) const = default;
  };
  struct InvalidVersion {
    std::string name;
    bool operator==(const InvalidVersion&) const = default;
  };
  struct RepeatedVersion {
    Migration migration;
    bool operator==(const RepeatedVersion&) const = default;
  };
  // The history records a migration that differs from the embedded one of its version.
  struct DivergentVersion {
    Migration applied;
    Migration embedded;
    bool operator==(const DivergentVersion&) const = default;
  };
  // The history records a version that is not embedded, or lacks one below its latest.
  struct MissingVersion {
    Migration migration;
    bool operator==(const MissingVersion&) const = default;
  };
  // A history row whose applied_on or checksum does not parse; only another writer makes one.
  struct UnparsableHistoryRow {
    std::int32_t version = 0;
    std::string column;
    std::string text;
    bool operator==(const UnparsableHistoryRow&) const = default;
  };
  // SQLite failed during a step of the run. `applied` lists the migrations whose script and
  // history row had both committed before it.
  struct DatabaseFailure {
    std::string step;
    StoreError cause;
    std::vector<Migration> applied;
    bool operator==(const DatabaseFailure&) const = default;
  };

  std::variant<InvalidName, InvalidVersion, RepeatedVersion, DivergentVersion, MissingVersion,
               UnparsableHistoryRow, DatabaseFailure>
      detail;

  [[nodiscard]] MigrationErrorKind kind() const noexcept;
  [[nodiscard]] std::string message() const;

  bool operator==(const MigrationError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const MigrationError& error);

// Why `open_in_memory` or `open_file` gave no store: the connection could not be set up, or the
// migrations refused or failed.
struct OpenError {
  std::variant<StoreError, MigrationError> error;

  [[nodiscard]] std::string message() const;
  [[nodiscard]] bool is_migration_error() const noexcept {
    return std::holds_alternative<MigrationError>(error);
  }

  bool operator==(const OpenError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const OpenError& error);

}  // namespace service::db::sqlite
