/*
 * Checks how a store opens and moves, and what its errors say when a write, a read or an open is
 * refused. Connection and error tests use a fresh store or build the error value directly and
 * compare codes, message and printed form. One parameterised suite plants rows by raw SQL that the
 * typed reads cannot map and expects an error naming the row and column. Another hands invalid
 * UTF-8 to the store's own methods and expects a refusal that leaves the stored data as it was.
 * Both compare whole StoreError values, so a changed index, field name or key form fails them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "sqlite_test_support.hpp"

namespace service::db::sqlite {
namespace {

using testing::exec;
using testing::open_store;
using testing::query_int;

// The other fields keep their defaults; with no recipient set, the card needs no parent row.
CardRow card(std::string card_id) {
  CardRow row;
  row.card_id = std::move(card_id);
  return row;
}

// Goes through operator<<, so the tests pin the exact text that a log or a failed assertion would
// show.
std::string debug_form(const auto& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

TEST(StoreConnection, OpensWithForeignKeysOn) {
  auto store = open_store();
  // SQLite keeps this setting per connection, so it has to hold for the connection the store
  // itself uses; the refusal tests depend on it.
  EXPECT_EQ(query_int(store, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM schema_history"), 12);
  // Autocommit means that opening and migrating left no transaction open.
  EXPECT_TRUE(testing::in_autocommit(store));
}

// The first store is written before the second is opened, so a shared database would show its card
// in the second.
TEST(StoreConnection, StoresAreIndependent) {
  auto first = open_store();
  ASSERT_TRUE(first.upsert_card(card("only-in-first")));
  auto second = open_store();
  auto cards = second.read_all_cards();
  ASSERT_TRUE(cards) << cards.error();
  EXPECT_TRUE(cards->empty());
  EXPECT_EQ(first.read_all_cards()->size(), std::size_t{1});
}

// Only `moved` is used after the move; the card must be reachable through it, so the connection
// has to travel with the object.
TEST(StoreConnection, MovedStoreKeepsItsDatabase) {
  auto original = open_store();
  ASSERT_TRUE(original.upsert_card(card("c")));
  SqliteStore moved = std::move(original);
  auto cards = moved.read_all_cards();
  ASSERT_TRUE(cards) << cards.error();
  EXPECT_EQ(cards->size(), std::size_t{1});
}

TEST(StoreErrors, ForeignKeyViolationCarriesSqliteCodesAndMessage) {
  auto store = open_store();
  CardRow orphan = card("card-1");
  orphan.recipient_id = "nobody";
  auto result = store.upsert_card(orphan);
  ASSERT_FALSE(result);
  const StoreError& error = result.error();
  EXPECT_EQ(error.kind(), StoreErrorKind::SqliteFailure);
  // The primary code is the low byte of the extended one: 787 is 3 * 256 + 19.
  EXPECT_EQ(error.primary_code(), 19);
  EXPECT_EQ(error.extended_code(), 787);
  EXPECT_EQ(error.message(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(error.is_constraint_violation());
  EXPECT_TRUE(error.is_foreign_key_violation());
  EXPECT_EQ(debug_form(error),
            "StoreError { kind: SqliteFailure, primary_code: 19, extended_code: 787, message: "
            "Some(\"FOREIGN KEY constraint failed\") }");

  // Without a recipient the same card is fine.
  orphan.recipient_id.reset();
  // SQLite does not check a foreign key column that is NULL, so clearing the recipient is enough.
  // It also shows that the refused write left the store usable.
  EXPECT_TRUE(store.upsert_card(orphan));
}

TEST(StoreErrors, StoreWorksAfterAFailedOperation) {
  auto store = open_store();
  // The product is missing, so the insert fails. The same unit is written again below once its
  // product exists, which must work without reopening the store.
  ASSERT_FALSE(store.upsert_unit({"SN-1", "no-such-product", "Available", {}, {}, {}}));
  EXPECT_TRUE(testing::in_autocommit(store));
  ASSERT_TRUE(store.upsert_product({"P", "Product", {}, {}, {}}));
  ASSERT_TRUE(store.upsert_unit({"SN-1", "P", "Available", {}, {}, {}}));
  auto unit = store.read_unit_by_id("SN-1");
  // Two layers are tested: the read succeeded, and it found a unit.
  ASSERT_TRUE(unit && *unit);
}

TEST(StoreErrors, OpenErrorShowsTheErrorItWraps) {
  // OpenError holds either a StoreError or a MigrationError and passes on the message of whichever
  // it holds; is_migration_error() tells the two apart.
  const OpenError open_error{StoreError{StoreError::SqliteFailure{14, 14, "unable to open"}}};
  EXPECT_EQ(open_error.message(), "unable to open");
  EXPECT_FALSE(open_error.is_migration_error());
  EXPECT_EQ(debug_form(open_error),
            "OpenError { store: StoreError { kind: SqliteFailure, primary_code: 14, "
            "extended_code: 14, message: Some(\"unable to open\") } }");

  const OpenError migration_error{MigrationError{MigrationError::InvalidVersion{"V1.5__x"}}};
  EXPECT_EQ(migration_error.message(), "migration version must be a valid integer");
  EXPECT_TRUE(migration_error.is_migration_error());
}

// The library's own refusals carry no SQLite code; the message keeps the reason, the path, what
// was found and the system's word.
TEST(StoreErrors, FileRefusalNamesItsReasonAndPath) {
  // With neither a system error nor a detail, the message ends after the quoted path, with no
  // parentheses. The codes are 0 because SQLite reported nothing.
  const StoreError plain{StoreError::FileRefusal{"copy.db", FileRefusalReason::SameFileAsSource}};
  EXPECT_EQ(plain.kind(), StoreErrorKind::FileRefusal);
  EXPECT_EQ(plain.primary_code(), 0);
  EXPECT_EQ(plain.extended_code(), 0);
  EXPECT_FALSE(plain.is_constraint_violation());
  EXPECT_EQ(plain.message(), "cannot copy a store over its own file: \"copy.db\"");
  // The message already has quotes around the path, and the debug form quotes the message again,
  // so the inner quotes must come out escaped.
  EXPECT_EQ(debug_form(plain),
            "StoreError { kind: FileRefusal, primary_code: 0, extended_code: 0, path: "
            "\"copy.db\", reason: SameFileAsSource, system_error: 0, detail: \"\", message: "
            "\"cannot copy a store over its own file: \\\"copy.db\\\"\" }");

  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  // When both are given, the parentheses hold the detail, a colon and the system's text. That text
  // differs between platforms, so the expected string takes it from denied.message() rather than
  // spelling it out.
  const StoreError both{StoreError::FileRefusal{"d/x.db", FileRefusalReason::RenameFailed, denied,
                                                "x.db-wal lies beside it"}};
  EXPECT_EQ(both.message(), "cannot put the copy in place: \"d/x.db\" (x.db-wal lies beside it: " +
                                denied.message() + ")");
  // An empty error_code counts as no system error, so only the detail appears in the parentheses.
  const StoreError found{
      StoreError::FileRefusal{"s.db", FileRefusalReason::NotAStoreFile, {}, "application id 7"}};
  EXPECT_EQ(found.message(), "the file is not a store file: \"s.db\" (application id 7)");
}

// A row that another writer left in a shape the store cannot map refuses the whole read.
struct UnmappableCase {
  std::string name;
  // SQL that runs after base_rows in the same exec call, so it can update the rows planted there.
  std::string setup;
  // Returns std::nullopt when the read succeeds, which the test reports as a failure.
  std::function<std::optional<StoreError>(const SqliteStore&)> read;
  StoreError expected;
};

void PrintTo(const UnmappableCase& test, std::ostream* out) {
  *out << test.name;
}

// Drops the value and keeps the error, so that reads with different result types fit the one
// signature of UnmappableCase::read.
template <class T>
std::optional<StoreError> error_of(const std::expected<T, StoreError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

std::optional<StoreError> read_cards(const SqliteStore& store) {
  return error_of(store.read_all_cards());
}

// The order matters with foreign keys on: the unit comes after its product. A good card stands
// beside the bad one, so the cases on cards also show that one bad row refuses the whole read
// instead of being skipped. The single unit has rowid 1, which the unit state case expects in its
// key.
const std::string base_rows =
    "INSERT INTO cards (card_id) VALUES ('good-card'), ('bad-card');"
    "INSERT INTO products (product_id, name) VALUES ('P', 'Product');"
    "INSERT INTO serial_instances (serial_id, product_id, state) VALUES ('SN', 'P', 'Available');";

class UnmappableRows : public ::testing::TestWithParam<UnmappableCase> {};

TEST_P(UnmappableRows, RefuseTheRead) {
  auto store = open_store();
  exec(store, base_rows + GetParam().setup);
  auto error = GetParam().read(store);
  ASSERT_TRUE(error.has_value()) << "the read succeeded";
  EXPECT_EQ(*error, GetParam().expected) << *error;
}

// `index` counts from 0 in the result of the query that ran, not in the table. That is why card_id
// is column 0 when cards are read, and github_issue_number is column 0 when it is read alone.
StoreError mismatch(int index, std::string name, StorageClass found, std::string table,
                    std::string key) {
  return StoreError{StoreError::ColumnTypeMismatch{index, std::move(name), found, std::move(table),
                                                   std::move(key)}};
}

// No storage class is given here: the value is text as SQLite sees it, and only its bytes fail to
// be UTF-8.
StoreError bad_text(int index, std::string name, std::string table, std::string key) {
  return StoreError{
      StoreError::TextConversionFailure{index, std::move(name), std::move(table), std::move(key)}};
}

// The key's value is written as an SQL literal, quotes included; other keys in the table below
// appear as NULL or X'ff00'.
const std::string bad_card = "card_id='bad-card'";

// CAST(... AS TEXT) keeps the bytes but gives them storage class Text, so those cases reach the
// UTF-8 check instead of failing as a blob. C3 opens a two-byte sequence and 28 cannot continue
// it. 4294967296 is 2^32: cut to 32 bits it would become 0 and pass for a cleared flag, so it must
// be refused as out of range. The product name case expects id=2 because the bad row is the second
// one inserted.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnmappableRows,
    ::testing::Values(
        UnmappableCase{
            "FlagHoldingText", "UPDATE cards SET partial_data = 'yes' WHERE card_id = 'bad-card'",
            read_cards, mismatch(9, "partial_data", StorageClass::Text, "cards", bad_card)},
        UnmappableCase{
            "FlagOutOfRange",
            "UPDATE cards SET is_unassigned = 4294967296 WHERE card_id = 'bad-card'", read_cards,
            StoreError{StoreError::IntegerOutOfRange{10, 4294967296, "cards", bad_card}}},
        UnmappableCase{"RequiredTextNull", "INSERT INTO cards (card_id) VALUES (NULL)", read_cards,
                       mismatch(0, "card_id", StorageClass::Null, "cards", "card_id=NULL")},
        // The key itself cannot be read as text: shown as SQL would write the bytes.
        UnmappableCase{"KeyHoldingBlob", "INSERT INTO cards (card_id) VALUES (X'FF00')", read_cards,
                       mismatch(0, "card_id", StorageClass::Blob, "cards", "card_id=X'ff00'")},
        UnmappableCase{"IntegerHoldingReal",
                       "UPDATE cards SET last_updated_at = 1.5 WHERE card_id = 'bad-card'",
                       read_cards,
                       mismatch(12, "last_updated_at", StorageClass::Real, "cards", bad_card)},
        UnmappableCase{"TextNotUtf8",
                       "UPDATE cards SET recipient_name = CAST(X'C328' AS TEXT) "
                       "WHERE card_id = 'bad-card'",
                       read_cards, bad_text(5, "recipient_name", "cards", bad_card)},
        UnmappableCase{"NoteNotUtf8",
                       "INSERT INTO notes (card_id, note_date, content) "
                       "VALUES ('bad-card', '2026-01-01', CAST(X'FF' AS TEXT))",
                       read_cards, bad_text(2, "content", "notes", "id=1")},
        UnmappableCase{"ProductNameHoldingBlob",
                       "INSERT INTO card_product_names (card_id, position, name) "
                       "VALUES ('good-card', 0, 'fine'), ('bad-card', 0, X'01')",
                       read_cards,
                       mismatch(1, "name", StorageClass::Blob, "card_product_names", "id=2")},
        UnmappableCase{"IssueNumberHoldingText",
                       "UPDATE cards SET github_issue_number = 'seven' WHERE card_id = 'bad-card'",
                       [](const SqliteStore& store) {
                         // The other card cases read all cards; this one goes through the
                         // single-column read, which has to name the card from the id it was asked
                         // for.
                         return error_of(store.read_card_issue_number("bad-card"));
                       },
                       mismatch(0, "github_issue_number", StorageClass::Text, "cards", bad_card)},
        UnmappableCase{"ProductUrlHoldingBlob",
                       "UPDATE products SET image_url = X'00' WHERE product_id = 'P'",
                       [](const SqliteStore& store) { return error_of(store.read_all_products()); },
                       mismatch(2, "image_url", StorageClass::Blob, "products", "product_id='P'")},
        // A unit's key is two columns: its rowid names it.
        UnmappableCase{
            "UnitStateNotUtf8", "UPDATE serial_instances SET state = CAST(X'E282' AS TEXT)",
            [](const SqliteStore& store) { return error_of(store.read_units_by_product("P")); },
            bad_text(2, "state", "serial_instances", "rowid=1")},
        UnmappableCase{
            "RetryCountHoldingText",
            "INSERT INTO pending_edits (entity_type, entity_id, edit_type, payload, "
            "created_at, retry_count) VALUES ('card', 'A', 'SaveNote', '{}', "
            "'2026-01-01T00:00:00Z', 'many')",
            [](const SqliteStore& store) { return error_of(store.count_active_pending_edits()); },
            mismatch(0, "retry_count", StorageClass::Text, "pending_edits", "id=1")}),
    [](const auto& test) { return test.param.name; });

// Pins the wording for the same row as the FlagHoldingText case, which compares the error's parts.
// The row comes first, then the column's index and name, then the storage class found.
TEST(StoreErrors, AnUnmappableRowIsNamedBeforeItsColumn) {
  auto store = open_store();
  exec(store, base_rows + "UPDATE cards SET partial_data = 'yes' WHERE card_id = 'bad-card'");
  auto cards = store.read_all_cards();
  ASSERT_FALSE(cards);
  EXPECT_EQ(cards.error().message(),
            "cards row card_id='bad-card': column 9 (partial_data) holds a value of storage class "
            "Text, which the field cannot take");
}

// Invalid UTF-8 handed to the store is refused, by the name of its field, before any statement
// runs: SQLite would store the bytes, and every later read would refuse them.
struct InvalidTextCase {
  std::string name;
  // Reads fit here too, once their result is turned into std::expected<void, StoreError>.
  std::function<std::expected<void, StoreError>(const SqliteStore&)> write;
  // The name the error must carry. Elements of a list are counted from 0, as in
  // "notes[1].content".
  std::string field;
};

void PrintTo(const InvalidTextCase& test, std::ostream* out) {
  *out << test.name;
}

const std::string invalid = "caf\xC3";  // a truncated two-byte sequence

// Serves as both the row written first and the row expected after the refusal. It has one note, so
// a note appended by a case gets index 1.
CardRow stored_card() {
  CardRow row = card("card-1");
  row.product_names = {"Headset"};
  row.notes = {{"2026-01-01", "first", std::nullopt}};
  return row;
}

class InvalidTexts : public ::testing::TestWithParam<InvalidTextCase> {};

TEST_P(InvalidTexts, AreRefusedBeforeAnythingIsWritten) {
  auto store = open_store();
  ASSERT_TRUE(store.upsert_product({"P", "Product", {}, {}, {}}));
  ASSERT_TRUE(store.upsert_card(stored_card()));
  ASSERT_TRUE(store.upsert_unit({"SN", "P", "Available", {}, {}, {}}));
  ASSERT_TRUE(store.queue_pending_edit("card", "card-1", "SaveNote", "{}"));
  // Taken after all the setup writes, so any row that the refused call touches would move the
  // counter.
  const std::int64_t changes = testing::total_changes(store);

  auto result = GetParam().write(store);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), StoreErrorKind::TextConversionFailure);
  // There is no column index, because the text came from the caller and not from a result row;
  // table and key stay at their defaults.
  EXPECT_EQ(result.error(),
            (StoreError{StoreError::TextConversionFailure{std::nullopt, GetParam().field}}));
  EXPECT_EQ(testing::total_changes(store), changes);
  // A refusal must not leave a transaction open behind it.
  EXPECT_TRUE(testing::in_autocommit(store));
  EXPECT_EQ(*store.read_all_cards(), std::vector{stored_card()});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidTexts,
    ::testing::Values(
        InvalidTextCase{"CardNoteContent",
                        [](const SqliteStore& store) {
                          // The new recipient name is valid and differs from the stored one. If
                          // the card's row were written before its notes were checked, the final
                          // read would show "changed".
                          CardRow row = stored_card();
                          row.recipient_name = "changed";
                          row.notes.push_back({"2026-01-02", invalid, std::nullopt});
                          return store.upsert_card(row);
                        },
                        "notes[1].content"},
        InvalidTextCase{"CardProductName",
                        [](const SqliteStore& store) {
                          // A valid name comes first, so the error has to point at the element
                          // that failed and not just at the list.
                          CardRow row = stored_card();
                          row.product_names = {"fine", invalid};
                          return store.upsert_card(row);
                        },
                        "product_names[1]"},
        InvalidTextCase{"CardOptionalField",
                        [](const SqliteStore& store) {
                          CardRow row = stored_card();
                          row.email = invalid;
                          return store.upsert_card(row);
                        },
                        "email"},
        InvalidTextCase{"ProductName",
                        [](const SqliteStore& store) {
                          return store.upsert_product({"P2", invalid, {}, {}, {}});
                        },
                        "name"},
        InvalidTextCase{"UnitAssignedAt",
                        [](const SqliteStore& store) {
                          return store.upsert_unit({"SN2", "P", "Available", {}, invalid, {}});
                        },
                        "assigned_at"},
        InvalidTextCase{"UnitState",
                        [](const SqliteStore& store) {
                          // "SN" was stored by the test, so without the check this update would
                          // find a row and store the bytes.
                          return store.update_unit_state("SN", invalid, std::nullopt, std::nullopt);
                        },
                        "state"},
        InvalidTextCase{
            "UnitIssueNumberKey",
            [](const SqliteStore& store) { return store.set_unit_issue_number(invalid, 1); },
            "serial_id"},
        InvalidTextCase{
            "CardIssueNumberKey",
            [](const SqliteStore& store) { return store.set_card_issue_number(invalid, 1); },
            "card_id"},
        InvalidTextCase{"UnitsByCardKey",
                        [](const SqliteStore& store) -> std::expected<void, StoreError> {
                          // Text used only as a search key is checked as well, so a read refuses
                          // it instead of returning an empty list. The list is dropped on success
                          // to fit the signature shared with the writes.
                          auto units = store.read_units_by_card(invalid);
                          if (!units) return std::unexpected(units.error());
                          return {};
                        },
                        "card_id"},
        InvalidTextCase{"PendingEditPayload",
                        [](const SqliteStore& store) {
                          // The first three arguments repeat the edit that the test queued with
                          // success, so the payload alone causes the refusal.
                          return store.queue_pending_edit("card", "card-1", "SaveNote", invalid);
                        },
                        "payload"}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace service::db::sqlite
