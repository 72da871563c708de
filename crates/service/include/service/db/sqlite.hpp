// The persistent store: an SQLite database with the versioned schema, kept in a file or in
// memory, and the typed reads and writes of cards, notes, products, serial units and pending
// edits.
//
//   auto store = service::db::sqlite::open_file("/var/lib/service/store.db");
//   if (!store) return report(store.error().message());
//   if (auto written = store->upsert_product({"PROD-1", "Headset", {}, {}, {}}); !written) ...
//   auto products = store->read_all_products();  // std::expected<std::vector<ProductRow>, ...>
//
// Every operation takes the store's lock for its whole run, so one store may be shared by
// reference between threads. Failures are values: `StoreError` from an operation, `OpenError`
// from opening.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;

namespace service::db::sqlite {

// ---------------------------------------------------------------------------------------------
// Errors

// The storage class of a value as SQLite holds it.
enum class StorageClass { Null, Integer, Real, Text, Blob };

std::ostream& operator<<(std::ostream& out, StorageClass storage_class);

enum class StoreErrorKind {
  SqliteFailure,
  NoRow,
  ColumnTypeMismatch,
  IntegerOutOfRange,
  TextConversionFailure,
};

std::ostream& operator<<(std::ostream& out, StoreErrorKind kind);

// The error of every store operation: a failure that SQLite reported, or a value that the
// library refused to map between SQLite and a record.
struct StoreError {
  // SQLite refused a call. The extended code refines the primary one (787, a foreign-key
  // violation, is a 19, a constraint violation).
  struct SqliteFailure {
    int primary_code = 0;
    int extended_code = 0;
    std::optional<std::string> message;  // SQLite's own text for the connection, where it gave one
    bool operator==(const SqliteFailure&) const = default;
  };
  // A single-row query found no row; the optional reads turn this into an absent result.
  struct NoRow {
    bool operator==(const NoRow&) const = default;
  };
  // A column holds a storage class that the field cannot take (NULL for a required field, TEXT
  // for an integer field).
  struct ColumnTypeMismatch {
    int column_index = 0;
    std::string column_name;
    StorageClass storage_class = StorageClass::Null;
    bool operator==(const ColumnTypeMismatch&) const = default;
  };
  // An INTEGER column holds a value that does not fit the field.
  struct IntegerOutOfRange {
    int column_index = 0;
    std::int64_t value = 0;
    bool operator==(const IntegerOutOfRange&) const = default;
  };
  // A text that is not valid UTF-8: read from a TEXT column (column index and name), or handed
  // to a write (no index; the name says which field or parameter held it). Such a text is
  // refused before the write runs any statement.
  struct TextConversionFailure {
    std::optional<int> column_index;
    std::string name;
    bool operator==(const TextConversionFailure&) const = default;
  };

  std::variant<SqliteFailure, NoRow, ColumnTypeMismatch, IntegerOutOfRange, TextConversionFailure>
      detail;

  [[nodiscard]] StoreErrorKind kind() const noexcept;
  // SQLite's result codes; 0 for the errors that the library itself detects.
  [[nodiscard]] int primary_code() const noexcept;
  [[nodiscard]] int extended_code() const noexcept;
  // SQLite's message for a SQLite failure, else the library's description of the error.
  [[nodiscard]] std::string message() const;

  [[nodiscard]] bool is_no_row() const noexcept { return kind() == StoreErrorKind::NoRow; }
  [[nodiscard]] bool is_constraint_violation() const noexcept { return primary_code() == 19; }
  [[nodiscard]] bool is_foreign_key_violation() const noexcept { return extended_code() == 787; }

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

// ---------------------------------------------------------------------------------------------
// Records

// One note of a card, held in a row of `notes`. Within a card a note is known by its
// (note_date, content) pair.
struct NoteRow {
  std::string note_date;
  std::string content;
  std::optional<std::string> author;  // the author's GitHub handle

  bool operator==(const NoteRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const NoteRow& note);

// One order or package sent to a recipient, with its product names (by position) and its notes
// (newest first when read).
struct CardRow {
  std::string card_id;
  std::optional<std::string> recipient_id;  // when present, names a row of `recipients`
  std::optional<std::string> recipient_name;
  std::optional<std::string> shopify_order_id;
  std::optional<std::string> shopify_order_name;
  std::optional<std::string> shopify_customer_id;
  std::optional<std::string> email;
  std::optional<std::string> shipment_status;
  std::optional<std::string> shipment_status_date;
  bool partial_data = false;
  bool is_unassigned = false;
  std::optional<std::string> unassigned_customer_name;
  std::optional<std::int64_t> last_updated_at;
  std::vector<std::string> product_names;
  std::string product_refs_json = "[]";  // stored and returned unchanged, never parsed
  std::vector<NoteRow> notes;
  std::optional<std::int64_t> github_issue_number;  // filled by reads, ignored by upsert_card

  bool operator==(const CardRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CardRow& card);

// One product of the catalog, a row of `products`.
struct ProductRow {
  std::string product_id;
  std::string name;
  std::optional<std::string> image_url;
  std::optional<std::string> shopify_product_url;
  std::optional<std::int64_t> github_issue_number;

  bool operator==(const ProductRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ProductRow& product);

// One serial unit of a product, a row of `serial_instances`, keyed by (serial_id, product_id).
struct UnitRow {
  std::string serial_id;
  std::string product_id;                       // names a row of `products`
  std::string state;                            // "Available", "Assigned", ...
  std::optional<std::string> assigned_card_id;  // when present, names a row of `cards`
  std::optional<std::string> assigned_at;       // stored and returned unchanged
  std::optional<std::int64_t> github_issue_number;

  bool operator==(const UnitRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const UnitRow& unit);

// A date of the proleptic Gregorian calendar.
struct CivilDate {
  std::uint64_t year = 1970;
  std::uint64_t month = 1;  // 1 to 12
  std::uint64_t day = 1;    // 1 to 31

  bool operator==(const CivilDate&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CivilDate& date);

// ---------------------------------------------------------------------------------------------
// The store

namespace detail {
struct ConnectionCloser {
  void operator()(sqlite3* connection) const noexcept;
};
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionCloser>;
struct StoreFactory;
}  // namespace detail

// One connection to a database file or to a private in-memory database, guarded by one lock
// that every operation holds for its whole run (the connection has no mutex of its own).
// Dropping the store closes the connection; an in-memory database goes with it. Movable so that
// it can be returned; a moved-from store may only be destroyed or assigned to.
class SqliteStore {
 public:
  SqliteStore(SqliteStore&& other) noexcept;
  SqliteStore& operator=(SqliteStore&& other) noexcept;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  ~SqliteStore();

  // Cards. The write replaces the card's product names and brings its stored notes in line
  // with `card.notes` by (note_date, content), all or nothing. A note's `author` is not written:
  // a new note is stored without one and a kept note keeps the stored author, by design (as
  // `github_issue_number` is kept); reads return what is stored.
  [[nodiscard]] std::expected<void, StoreError> upsert_card(const CardRow& card) const;
  // Many cards in one transaction, all or nothing, so that an import into a file store pays one
  // durable commit rather than one per card. Every text is checked first (a bad one is named as
  // "cards[3].email"); otherwise the error is that of the first card that failed.
  [[nodiscard]] std::expected<void, StoreError> upsert_cards(std::span<const CardRow> cards) const;
  // Every card ordered by card_id (byte order), with its names and its notes, newest first.
  [[nodiscard]] std::expected<std::vector<CardRow>, StoreError> read_all_cards() const;
  // The cards whose shopify_order_id is one of `order_ids`, with their names and notes as
  // read_all_cards gives them: the cards of each id in turn, ordered by card_id. A file store
  // keeps an index on the column, so a lookup does not scan every card.
  [[nodiscard]] std::expected<std::vector<CardRow>, StoreError> read_cards_by_shopify_order_ids(
      std::span<const std::string> order_ids) const;
  [[nodiscard]] std::expected<void, StoreError> set_card_issue_number(
      std::string_view card_id, std::int64_t issue_number) const;
  // Absent both for a missing card and for a card without a number.
  [[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> read_card_issue_number(
      std::string_view card_id) const;

  // Products and serial units. A product write replaces the whole row; a unit write of an
  // existing unit only fills in an assignment that was NULL.
  [[nodiscard]] std::expected<void, StoreError> upsert_product(const ProductRow& product) const;
  [[nodiscard]] std::expected<std::vector<ProductRow>, StoreError> read_all_products() const;
  [[nodiscard]] std::expected<std::optional<ProductRow>, StoreError> read_product_by_id(
      std::string_view product_id) const;
  [[nodiscard]] std::expected<void, StoreError> upsert_unit(const UnitRow& unit) const;
  [[nodiscard]] std::expected<std::optional<UnitRow>, StoreError> read_unit_by_id(
      std::string_view serial_id) const;
  [[nodiscard]] std::expected<std::vector<UnitRow>, StoreError> read_units_by_card(
      std::string_view card_id) const;
  [[nodiscard]] std::expected<std::vector<UnitRow>, StoreError> read_units_by_product(
      std::string_view product_id) const;
  // Both updates match units by serial_id alone, under whatever product.
  [[nodiscard]] std::expected<void, StoreError> update_unit_state(
      std::string_view serial_id, std::string_view state,
      std::optional<std::string_view> assigned_card_id,
      std::optional<std::string_view> assigned_at) const;
  [[nodiscard]] std::expected<void, StoreError> set_unit_issue_number(
      std::string_view serial_id, std::int64_t issue_number) const;

  // The pending-edit queue. Queuing replaces any edit of the same (entity_id, edit_type);
  // edits whose retry count reached 15 are dormant and left out of both reads.
  [[nodiscard]] std::expected<void, StoreError> queue_pending_edit(std::string_view entity_type,
                                                                   std::string_view entity_id,
                                                                   std::string_view edit_type,
                                                                   std::string_view payload) const;
  [[nodiscard]] std::expected<std::int64_t, StoreError> count_active_pending_edits() const;
  [[nodiscard]] std::expected<bool, StoreError> has_pending_edits_for_entity(
      std::string_view entity_type, std::string_view entity_id) const;

  // A consistent copy of the whole database, taken through SQLite's backup API while the store's
  // other operations wait, written to a temporary file beside `destination` and then renamed
  // over it, so that `destination` never holds a partial copy. Works from an in-memory store
  // too; the copy opens with `open_file`. `destination` must be a new name or an existing store
  // file that no connection has open (its log files go with it); the store's own file, another
  // program's file, a folder, a device, a pipe or a symbolic link is refused, and nothing is
  // created then.
  [[nodiscard]] std::expected<void, StoreError> backup_to(
      const std::filesystem::path& destination) const;

  // Runs `callback(sqlite3&)` on the raw connection under the store's lock and returns what it
  // returns. For tests and tools that must reach the database beneath the typed operations;
  // the callback must not keep the connection beyond its return. The store keeps the
  // connection's commit and rollback hooks for itself, and the next store operation rolls back a
  // transaction that a callback left open.
  //
  // Throws std::logic_error, before the callback runs, when called on a moved-from store or from
  // inside another with_connection callback on the same store and thread (the lock would wait
  // for itself). A store operation called from inside a callback on the same store returns a
  // StoreError (SQLITE_MISUSE) instead and changes nothing.
  template <class Callback>
  decltype(auto) with_connection(Callback&& callback) const {
    const Lock lock = lock_for_callback();
    return std::invoke(std::forward<Callback>(callback), *connection_);
  }

 private:
  friend struct detail::StoreFactory;
  explicit SqliteStore(detail::ConnectionHandle connection) noexcept;

  // The store's mutex, held, with the thread that holds it noted so that a call back into the
  // store from that thread is refused rather than left waiting for itself.
  class Lock {
   public:
    explicit Lock(const SqliteStore& store);
    Lock(Lock&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

   private:
    const SqliteStore* store_;
  };

  // The lock every operation takes first. Refuses a moved-from store and a call from inside a
  // with_connection callback; rolls back a transaction that an earlier failure or a callback left
  // open, and refuses to run while that is impossible, so that no operation ever reads or writes
  // inside another's leftover transaction.
  [[nodiscard]] std::expected<Lock, StoreError> lock() const;
  [[nodiscard]] Lock lock_for_callback() const;

  mutable std::mutex mutex_;
  mutable std::atomic<std::thread::id> owner_{};
  detail::ConnectionHandle connection_;
};

// Opens a new, private in-memory database with foreign keys on and every migration applied.
[[nodiscard]] std::expected<SqliteStore, OpenError> open_in_memory();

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
// A refused open leaves the file as it was and creates nothing: a history written by a newer
// release (a missing version), a changed script (a divergent version), a file that is not a
// database or is another program's (SQLite's code 26: tables without a store history, or
// another application id), an empty file when `create_if_missing` is false (26), a device or a
// pipe, a name holding a NUL or ending in a separator (14), a directory, a missing folder or a file
// that may not be written (code 14, or 8 for a read-only file; the message names the path).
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

  bool operator==(const FileHistory&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FileHistory& history);

// Reads the history that the database file at `path` records and compares it with the embedded
// migrations. The file must exist; it is opened for queries only and left as it was.
[[nodiscard]] std::expected<FileHistory, OpenError> inspect_file(const std::filesystem::path& path);

// SQLite's integrity and foreign-key checks on the database file at `path`, which is opened for
// queries only and left as it was: every problem found, worded as the checks word them; none
// for a sound file. A file too damaged to be checked at all is an error.
[[nodiscard]] std::expected<std::vector<std::string>, OpenError> check_file(
    const std::filesystem::path& path);

// A consistent copy of the database file at `source`, made as `SqliteStore::backup_to` makes one,
// without bringing the file up to date first: a copy taken before an upgrade holds the schema
// that the older release wrote, and a file that `open_file` would refuse can still be copied.
// `source` must exist; it is opened for queries only and left as it was. Takes `destination` as
// `SqliteStore::backup_to` does, and refuses `source` itself as the destination.
[[nodiscard]] std::expected<void, OpenError> backup_file(const std::filesystem::path& source,
                                                         const std::filesystem::path& destination);

// `seconds` since 1970-01-01T00:00:00Z as text in the form "2026-04-07T00:00:00Z": whole
// seconds, UTC, the year padded to at least four digits.
[[nodiscard]] std::string format_utc_timestamp(std::uint64_t seconds);

// The calendar date `days` after 1970-01-01.
[[nodiscard]] CivilDate civil_from_days(std::uint64_t days) noexcept;

}  // namespace service::db::sqlite
