/*
 * Exercises the SQLite migration code from the parsing of script names up to a store that opens
 * fully migrated. Scripts reach the runner as a list, either the embedded one, a chosen subset or
 * one extended with made-up scripts, and the runner compares that list with the schema_history
 * table before it applies what is absent there. Most of the failure tests follow one pattern:
 * apply some versions, alter the history or the list, run again, then check both the error and
 * that nothing further was applied. The tests at the end cover the timestamp text that the history
 * stores in applied_on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "db/sqlite/migrations.hpp"
#include "sqlite_test_support.hpp"

namespace service::db::sqlite {
namespace {

using detail::MigrationScript;
using testing::exec;
using testing::query_int;
using testing::query_text;
using ::testing::StartsWith;

// Gives the parsed embedded scripts, or throws if their parsing failed, so that the tests need no
// check of their own. The reference points into the result of detail::embedded_migrations(), which
// therefore has to outlive the call.
const std::vector<MigrationScript>& embedded() {
  // embedded_versions() takes begin() and end() from two separate calls of this function, which is
  // valid only while both calls yield the same vector.
  const auto& migrations = detail::embedded_migrations();
  if (!migrations) throw std::runtime_error(testing::describe(migrations.error()));
  return *migrations;
}

// The embedded migrations whose versions are listed, in that order.
std::vector<MigrationScript> embedded_versions(std::initializer_list<std::int32_t> versions) {
  std::vector<MigrationScript> chosen;
  // The order and any repeats of the argument are kept: {1, 1} yields V1 twice, which the test of
  // repeated migrations relies on.
  for (std::int32_t version : versions) {
    auto found = std::find_if(embedded().begin(), embedded().end(), [&](const auto& migration) {
      return migration.migration.version == version;
    });
    // A precondition holds here: each listed version must be an embedded one, since the iterator
    // is dereferenced directly.
    chosen.push_back(*found);
  }
  return chosen;
}

// Builds a script that is not embedded. It goes through the same parse_migration() as the name
// tests, so it carries a real checksum and version and the runner can treat it like an embedded
// one.
MigrationScript custom(std::string_view name, std::string_view script) {
  return testing::value_or_throw(detail::parse_migration(name, script), name);
}

// A bare connection, to which each test applies the migrations it needs.
class MigrationRunner : public ::testing::Test {
 protected:
  // On success the vector holds what this call applied, not the whole history: after V1 to V6 are
  // in place, a run of all twelve returns six entries.
  std::expected<std::vector<Migration>, MigrationError> run(
      std::span<const MigrationScript> migrations) {
    return detail::run_migrations(*connection_, migrations);
  }
  std::expected<std::vector<Migration>, MigrationError> run_embedded() { return run(embedded()); }

  // Needs the schema_history table, so a call of run() must come first. A run that is refused for
  // a repeated migration has already created the table, and the count is then 0.
  std::int64_t history_rows() {
    return query_int(*connection_, "SELECT COUNT(*) FROM schema_history");
  }
  bool has_column(std::string_view table, std::string_view column) {
    return query_int(*connection_, "SELECT COUNT(*) FROM pragma_table_info('" + std::string(table) +
                                       "') WHERE name = '" + std::string(column) + "'") == 1;
  }

  // GoogleTest builds a new fixture object for each test, so no test or parameter case sees the
  // history that another one left behind.
  detail::ConnectionHandle connection_ = testing::open_bare_connection();
};

// Pins names and order together. A new migration has to be added here and to the other places that
// state twelve, such as the name list of the store history test.
TEST(EmbeddedMigrations, AreTheTwelveScriptsInVersionOrder) {
  std::vector<std::string> names;
  for (const MigrationScript& script : embedded()) names.push_back(script.migration.display_name());
  EXPECT_THAT(names,
              ::testing::ElementsAre("V1__initial_schema", "V2__add_recipient_columns",
                                     "V3__add_avatar_hash", "V4__products_schema_fix",
                                     "V5__card_product_refs", "V6__card_issue_and_note_sync",
                                     "V7__serial_state_rename", "V8__shipment_status_rename",
                                     "V9__return_underway_rename", "V10__return_created_rename",
                                     "V11__add_shopify_order_name", "V12__notes_author"));
}

// The checksums cover every byte, so the build must embed the files exactly as committed.
TEST(EmbeddedMigrations, HoldTheScriptFilesByteForByte) {
  // Stops the test on a wrong count, because the loop below would pass without checking anything
  // if the list were empty.
  ASSERT_EQ(detail::embedded_scripts().size(), std::size_t{12});
  for (const detail::EmbeddedScript& script : detail::embedded_scripts()) {
    const std::string path =
        std::string(SERVICE_MIGRATIONS_DIR) + "/" + std::string(script.name) + ".sql";
    // Binary mode matters on Windows, where text mode turns "\r\n" into "\n" while reading and
    // would hide a difference in line endings.
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << path;
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_EQ(script.text, bytes) << path;
    EXPECT_THAT(std::string(script.text), StartsWith("-- ")) << path;
    // A carriage return changes the checksum, so a checkout that converts line endings would make
    // a store migrated by another build look divergent.
    EXPECT_EQ(std::string(script.text).find('\r'), std::string::npos) << path;
  }
}

// Fixes the algorithm itself. If the result for this input changed, the checksums in the history
// of existing stores would no longer match the embedded scripts.
TEST(MigrationChecksum, MatchesTheKnownVector) {
  EXPECT_EQ(detail::migration_checksum("abc", 1, "abc"), 1033195595279406474ULL);
  // The same number through parse_migration() shows what it feeds to the checksum: the bare name
  // "abc" without "V1__", the version 1 and the script text.
  EXPECT_EQ(custom("V1__abc", "abc").migration.checksum, 1033195595279406474ULL);
}

// Alters one input at a time against a common base: the name, the version, a line ending, then a
// leading comment. Even an edit to a comment in a script that has been applied therefore counts as
// a divergence.
TEST(MigrationChecksum, ChangesWithAnyByteOfNameVersionOrScript) {
  const std::uint64_t base = detail::migration_checksum("abc", 1, "abc\n");
  EXPECT_NE(detail::migration_checksum("abd", 1, "abc\n"), base);
  EXPECT_NE(detail::migration_checksum("abc", 2, "abc\n"), base);
  EXPECT_NE(detail::migration_checksum("abc", 1, "abc\r\n"), base);
  EXPECT_NE(detail::migration_checksum("abc", 1, "-- x\nabc\n"), base);
  // The 0xFF after the name keeps the name and the version apart.
  EXPECT_NE(detail::migration_checksum("ab", 1, "cabc\n"), base);
}

// An empty error means that the name must parse, and the remaining fields are then compared. When
// error is set, those fields keep their defaults and the test does not look at them.
struct NameCase {
  std::string embedded_name;
  std::optional<MigrationErrorKind> error;
  MigrationPrefix prefix = MigrationPrefix::Versioned;
  std::int32_t version = 0;
  std::string name{};
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of NameCase. Without it a failing case would be reported as a dump of raw bytes.
void PrintTo(const NameCase& test, std::ostream* out) {
  *out << '"' << test.embedded_name << '"';
}

class MigrationNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(MigrationNames, ParseOrRefuse) {
  const NameCase& test = GetParam();
  auto parsed = detail::parse_migration(test.embedded_name, "SELECT 1;");
  if (test.error) {
    // The streamed operand is evaluated only when the assertion fails, which is exactly when
    // parsed holds a value to print.
    ASSERT_FALSE(parsed) << parsed->migration;
    EXPECT_EQ(parsed.error().kind(), *test.error);
    EXPECT_EQ(parsed.error().message(),
              *test.error == MigrationErrorKind::InvalidName
                  ? "migration name must be in the format V{number}__{name}"
                  : "migration version must be a valid integer");
    // Everything after this point reads the parsed value, which a refused name does not have.
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->migration.prefix, test.prefix);
  EXPECT_EQ(parsed->migration.version, test.version);
  EXPECT_EQ(parsed->migration.name, test.name);
  // Parsing leaves applied_on empty; the runner's result carries it for the migrations that were
  // applied.
  EXPECT_EQ(parsed->migration.applied_on, std::nullopt);
}

// Two stages can refuse a name. "V1.__x" does not have the required shape and gives InvalidName,
// whereas "V1.5__x" passes that stage and fails as an integer, giving InvalidVersion. The version
// is a signed 32-bit number: 2147483647 is accepted and 2147483648, one more, is InvalidVersion.
// Leading zeros are dropped, so "V001" is version 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationNames,
    ::testing::Values(
        NameCase{"V001__initial_schema", {}, MigrationPrefix::Versioned, 1, "initial_schema"},
        NameCase{"U7__cleanup", {}, MigrationPrefix::Unversioned, 7, "cleanup"},
        NameCase{"V2147483647__last", {}, MigrationPrefix::Versioned, 2147483647, "last"},
        // The name part is the run of word characters after "__".
        NameCase{"V3__name-with-dash", {}, MigrationPrefix::Versioned, 3, "name"},
        NameCase{"", MigrationErrorKind::InvalidName},
        NameCase{"001__x", MigrationErrorKind::InvalidName},
        NameCase{"X1__x", MigrationErrorKind::InvalidName},
        NameCase{"|1__x", MigrationErrorKind::InvalidName},
        NameCase{"V__x", MigrationErrorKind::InvalidName},
        NameCase{"V1_x", MigrationErrorKind::InvalidName},
        NameCase{"V1__", MigrationErrorKind::InvalidName},
        NameCase{"V1.__x", MigrationErrorKind::InvalidName},
        NameCase{"V1.5__x", MigrationErrorKind::InvalidVersion},
        NameCase{"V2147483648__x", MigrationErrorKind::InvalidVersion}));

// Goes through the opening of a store instead of a direct call of the runner, and so shows that a
// newly opened store already has the complete history.
TEST(StoreHistory, NewStoreRecordsTwelveMigrations) {
  auto store = testing::open_store();
  struct Row {
    std::int64_t version;
    std::string name;
    std::string applied_on;
    std::string checksum;
  };
  auto rows = store.with_connection([](sqlite3& connection) {
    return detail::query_all(
        connection,
        "SELECT version, name, applied_on, checksum FROM schema_history ORDER BY version",
        [](detail::RowReader& row) {
          // The indices follow the column order of the SELECT above; a change to one needs the
          // same change to the other.
          return Row{row.int64(0), row.text(1), row.text(2), row.text(3)};
        });
  });
  ASSERT_TRUE(rows) << rows.error();
  // Has to be an assertion that ends the test, since the loop indexes embedded() and names by the
  // row number. names must therefore grow along with the embedded list.
  ASSERT_EQ(rows->size(), embedded().size());
  const std::vector<std::string> names = {
      "initial_schema",        "add_recipient_columns",  "add_avatar_hash",
      "products_schema_fix",   "card_product_refs",      "card_issue_and_note_sync",
      "serial_state_rename",   "shipment_status_rename", "return_underway_rename",
      "return_created_rename", "add_shopify_order_name", "notes_author"};
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const Row& row = (*rows)[i];
    SCOPED_TRACE(row.name);
    // Versions run from 1 without gaps: row 0 is version 1 and row 11 is version 12.
    EXPECT_EQ(row.version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(row.name, names[i]);
    EXPECT_TRUE(row.applied_on.ends_with('Z')) << row.applied_on;
    EXPECT_TRUE(detail::parse_rfc3339(row.applied_on)) << row.applied_on;
    // std::all_of is true for an empty range, hence the separate test for empty text. The checksum
    // is stored as decimal text; an unsigned 64-bit value can exceed 9223372036854775807, the
    // largest integer that SQLite holds.
    EXPECT_TRUE(!row.checksum.empty() && std::all_of(row.checksum.begin(), row.checksum.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; }))
        << row.checksum;
    EXPECT_EQ(row.checksum, std::to_string(embedded()[i].migration.checksum));
  }
}

TEST_F(MigrationRunner, ReportsWhatItAppliedAndNothingOnASecondRun) {
  auto first = run_embedded();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), std::size_t{12});
  EXPECT_EQ((*first)[0].display_name(), "V1__initial_schema");
  EXPECT_TRUE((*first)[11].applied_on.has_value());

  // sqlite3_total_changes() counts the rows inserted, updated or deleted since the connection was
  // opened. An unchanged value after the second run proves that it wrote no rows, even ones that a
  // row count of the history would miss.
  const std::int64_t changes = sqlite3_total_changes(connection_.get());
  auto second = run_embedded();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(history_rows(), 12);
  EXPECT_EQ(sqlite3_total_changes(connection_.get()), changes);
}

// The column shopify_order_name serves as a marker for V11 here and in the divergence tests:
// absent after V1 to V6, present once the remaining six have run.
TEST_F(MigrationRunner, AppliesOnlyTheVersionsTheHistoryLacks) {
  ASSERT_TRUE(run(embedded_versions({1, 2, 3, 4, 5, 6})));
  EXPECT_FALSE(has_column("cards", "shopify_order_name"));
  auto rest = run_embedded();
  ASSERT_TRUE(rest) << rest.error();
  ASSERT_EQ(rest->size(), std::size_t{6});
  EXPECT_EQ(rest->front().version, 7);
  EXPECT_TRUE(has_column("cards", "shopify_order_name"));
}

// tamper is one SQL statement run against a history of V1 to V7, and message is the complete error
// text expected from the next run.
struct DivergenceCase {
  std::string tamper;
  std::string message;
};

void PrintTo(const DivergenceCase& test, std::ostream* out) {
  *out << test.tamper;
}

// Uses WithParamInterface because MigrationRunner already derives from ::testing::Test;
// TestWithParam would bring in that base a second time and make it ambiguous.
class HistoryDivergence : public MigrationRunner,
                          public ::testing::WithParamInterface<DivergenceCase> {};

TEST_P(HistoryDivergence, IsRefusedBeforeAnythingRuns) {
  // Stopping at V7 leaves V8 to V12 pending, so a run that applied anything before checking the
  // history would show up in the checks below.
  ASSERT_TRUE(run(embedded_versions({1, 2, 3, 4, 5, 6, 7})));
  exec(*connection_, GetParam().tamper);
  // Counted after the tampering, since two of the cases themselves add or remove a row.
  const std::int64_t rows = history_rows();

  auto result = run_embedded();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), GetParam().message);
  EXPECT_EQ(history_rows(), rows);
  EXPECT_FALSE(has_column("cards", "shopify_order_name"));  // V11 did not run
}

// A changed checksum and a changed name are each enough for a divergence, and the message puts the
// recorded migration before the embedded one. The other two cases differ in direction: V13 is
// recorded but not embedded, while V6 is embedded but not recorded although V7 is. Both get the
// same wording, "missing from the filesystem".
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryDivergence,
    ::testing::Values(
        DivergenceCase{"UPDATE schema_history SET checksum = '1' WHERE version = 6",
                       "applied migration V6__card_issue_and_note_sync is different than "
                       "filesystem one V6__card_issue_and_note_sync"},
        DivergenceCase{"UPDATE schema_history SET name = 'renamed' WHERE version = 2",
                       "applied migration V2__renamed is different than filesystem one "
                       "V2__add_recipient_columns"},
        DivergenceCase{"INSERT INTO schema_history VALUES (13, 'future', "
                       "'2026-04-07T00:00:00Z', '42')",
                       "migration V13__future is missing from the filesystem"},
        // A gap below the latest recorded version: the embedded V6 would run out of order.
        DivergenceCase{"DELETE FROM schema_history WHERE version = 6",
                       "migration V6__card_issue_and_note_sync is missing from the filesystem"}));

TEST_F(MigrationRunner, HistoryWithAGapNamesTheMissingEmbeddedMigration) {
  // This first run succeeds although its list skips V6, because the history is compared with the
  // list that was passed in. The gap matters only when the full list arrives with V7 already
  // recorded.
  ASSERT_TRUE(run(embedded_versions({1, 2, 3, 4, 5, 7})));
  auto result = run_embedded();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), MigrationErrorKind::MissingVersion);
  EXPECT_EQ(result.error().message(),
            "migration V6__card_issue_and_note_sync is missing from the filesystem");
  EXPECT_EQ(history_rows(), 6);
  // V6 was not applied late, after V7, to fill the gap.
  EXPECT_FALSE(has_column("cards", "github_issue_number"));
}

// value is written into column of the row for version 2. The message is compared by its start,
// because the text goes on to name the version.
struct UnparsableCase {
  std::string column;
  std::string value;
  std::string message_start;
};

void PrintTo(const UnparsableCase& test, std::ostream* out) {
  *out << test.column << " = \"" << test.value << '"';
}

class UnparsableHistory : public MigrationRunner,
                          public ::testing::WithParamInterface<UnparsableCase> {};

TEST_P(UnparsableHistory, RefusesTheOpen) {
  // Three versions give the damaged row a neighbour on either side, so the "version 2" in the
  // message has to come from the row that failed.
  ASSERT_TRUE(run(embedded_versions({1, 2, 3})));
  exec(*connection_, "UPDATE schema_history SET " + GetParam().column + " = '" + GetParam().value +
                         "' WHERE version = 2");
  auto result = run_embedded();
  ASSERT_FALSE(result);
  // The kind is not DivergentVersion: a row has to parse before its contents can be compared with
  // the embedded script.
  EXPECT_EQ(result.error().kind(), MigrationErrorKind::UnparsableHistoryRow);
  EXPECT_THAT(result.error().message(), StartsWith(GetParam().message_start));
  EXPECT_THAT(result.error().message(), ::testing::HasSubstr("version 2"));
  EXPECT_EQ(history_rows(), 3);
}

// The checksum must be plain digits within 64 bits. A sign or a leading space is refused, and so
// is 18446744073709551616, which is 2 to the power of 64 and one above the maximum. The last date
// has the right form but does not exist, as 2026 is not a leap year.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnparsableHistory,
    ::testing::Values(
        UnparsableCase{"checksum", "abc", "checksum must be a valid u64"},
        UnparsableCase{"checksum", "-1", "checksum must be a valid u64"},
        UnparsableCase{"checksum", " 12", "checksum must be a valid u64"},
        UnparsableCase{"checksum", "18446744073709551616", "checksum must be a valid u64"},
        UnparsableCase{"applied_on", "yesterday", "applied_on must be a valid RFC 3339 time"},
        UnparsableCase{"applied_on", "2026-02-29T00:00:00Z",
                       "applied_on must be a valid RFC 3339 time"}));

TEST_F(MigrationRunner, AChecksumAtTheTopOfTheRangeStillParses) {
  ASSERT_TRUE(run(embedded_versions({1})));
  // This is 2 to the power of 64, minus 1, the largest value that fits, and the counterpart of the
  // overflowing case above.
  exec(*connection_, "UPDATE schema_history SET checksum = '18446744073709551615'");
  auto result = run_embedded();
  ASSERT_FALSE(result);  // parsed, then found different from the embedded V1
  EXPECT_EQ(result.error().kind(), MigrationErrorKind::DivergentVersion);
}

TEST_F(MigrationRunner, RepeatedMigrationIsRefused) {
  const std::vector<MigrationScript> twice = embedded_versions({1, 1});
  auto result = run(twice);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "migration V1__initial_schema is repeated, migration versions must be unique");
  // The table exists but is empty, so the repeat was found before even the first V1 was applied.
  EXPECT_EQ(history_rows(), 0);
}

TEST_F(MigrationRunner, FailingScriptRollsBackAndKeepsWhatCommittedBefore) {
  ASSERT_TRUE(run_embedded());
  // A copy, to which the made-up scripts are added; the shared embedded list stays as it is for
  // later tests.
  std::vector<MigrationScript> migrations = embedded();
  migrations.push_back(custom("V13__good", "CREATE TABLE good (x);"));
  // The first statement succeeds and the second fails, because the embedded migrations have
  // already created cards. The table half thus shows whether the work done earlier in a failing
  // script is undone.
  migrations.push_back(custom("V14__bad", "CREATE TABLE half (x);\nCREATE TABLE cards (x);"));
  migrations.push_back(custom("V15__never", "CREATE TABLE never (x);"));

  auto result = run(migrations);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "`error applying update`, `table cards already exists`");
  // std::get throws if the error holds another alternative, so this line also checks that the
  // failure is reported as a database failure.
  const auto& failure = std::get<MigrationError::DatabaseFailure>(result.error().detail);
  // Lists what this run had committed before the failure. The twelve embedded migrations came from
  // the run before it and are not included.
  ASSERT_EQ(failure.applied.size(), std::size_t{1});
  EXPECT_EQ(failure.applied[0].display_name(), "V13__good");
  EXPECT_EQ(failure.cause.primary_code(), SQLITE_ERROR);

  // Twelve embedded migrations plus V13. V14 left neither a table nor a history row, and V15 was
  // not attempted.
  EXPECT_EQ(history_rows(), 13);
  EXPECT_EQ(query_int(*connection_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'good'"), 1);
  EXPECT_EQ(query_int(*connection_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'half'"), 0);
  EXPECT_EQ(query_int(*connection_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'never'"), 0);
  // A non-zero result means that autocommit is on, so the failed migration left no transaction
  // open on the connection.
  EXPECT_NE(sqlite3_get_autocommit(connection_.get()), 0);
}

TEST_F(MigrationRunner, FailuresOfTheHistoryStepsNameTheStep) {
  {
    // With query_only on, SQLite refuses writes, so the run already fails at creating the history
    // table, the first of its steps.
    exec(*connection_, "PRAGMA query_only = ON;");
    auto result = run_embedded();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), StartsWith("`error asserting migrations table`, `"));
    // Both blocks share one connection; if this stayed on, the run that prepares the second block
    // would fail as well.
    exec(*connection_, "PRAGMA query_only = OFF;");
  }
  {
    ASSERT_TRUE(run(embedded_versions({1})));
    // 'one' cannot be turned into a number and stays text, so reading the version as an integer
    // fails. The error names the reading step, unlike the unparsable rows above, which have an
    // error kind of their own.
    exec(*connection_, "UPDATE schema_history SET version = 'one'");
    auto result = run_embedded();
    ASSERT_FALSE(result);
    const auto& failure = std::get<MigrationError::DatabaseFailure>(result.error().detail);
    EXPECT_EQ(failure.step, "error getting applied migrations");
    EXPECT_EQ(failure.cause.kind(), StoreErrorKind::ColumnTypeMismatch);
  }
}

// Old stored values pass through the renames of V007 to V010 in order.
TEST_F(MigrationRunner, RenamesOldStoredValues) {
  // Stops just before V7, so that the rows inserted below exist when the renames run. Rows added
  // later would keep their old words.
  ASSERT_TRUE(run(embedded_versions({1, 2, 3, 4, 5, 6})));
  // The units inserted below carry product_id 'P', so this row comes first.
  exec(*connection_, "INSERT INTO products (product_id, name) VALUES ('P', 'Product')");
  // Each pair is the value stored at V6 and the value expected after all migrations. Several old
  // words may end in the same new one.
  const std::vector<std::pair<std::string, std::string>> card_statuses = {
      {"Not Shipped", "Preparing"},
      {"Unfulfilled", "Preparing"},
      {"Label Created", "Packing"},
      {"Shipped", "Packing"},
      {"Return Initiated", "Return Underway"},  // to Return In Transit at V8, then V9
      {"Return In Transit", "Return Underway"},
      {"Delivered", "Delivered"},
  };
  // Units follow a different path from cards: "Return Initiated" ends as "Return Created" here but
  // as "Return Underway" for a card. A rename meant for one table must not be applied to the
  // other.
  const std::vector<std::pair<std::string, std::string>> unit_states = {
      {"Created", "Available"},
      {"Return In Transit", "Return Underway"},
      {"Return Initiated", "Return Created"},
      {"Assigned", "Assigned"},
  };
  // The index becomes part of the key, c0 to c6, and the loop after the migration uses it to find
  // the expected value again.
  for (std::size_t i = 0; i < card_statuses.size(); ++i) {
    exec(*connection_, "INSERT INTO cards (card_id, shipment_status) VALUES ('c" +
                           std::to_string(i) + "', '" + card_statuses[i].first + "')");
  }
  for (std::size_t i = 0; i < unit_states.size(); ++i) {
    exec(*connection_, "INSERT INTO serial_instances (serial_id, product_id, state) VALUES ('s" +
                           std::to_string(i) + "', 'P', '" + unit_states[i].first + "')");
  }

  ASSERT_TRUE(run_embedded());
  for (std::size_t i = 0; i < card_statuses.size(); ++i) {
    EXPECT_EQ(query_text(*connection_, "SELECT shipment_status FROM cards WHERE card_id = 'c" +
                                           std::to_string(i) + "'"),
              card_statuses[i].second)
        << card_statuses[i].first;
  }
  for (std::size_t i = 0; i < unit_states.size(); ++i) {
    EXPECT_EQ(query_text(*connection_, "SELECT state FROM serial_instances WHERE serial_id = 's" +
                                           std::to_string(i) + "'"),
              unit_states[i].second)
        << unit_states[i].first;
  }
}

// Writers that leave a column out get the schema's defaults: "[]" for a card's product
// references, and the old unit state "Created", since every writer of the store names the state.
TEST(MigratedSchema, KeepsTheColumnDefaults) {
  auto store = testing::open_store();
  exec(store, "INSERT INTO products (product_id, name) VALUES ('P', 'Product')");
  exec(store, "INSERT INTO cards (card_id) VALUES ('raw-card')");
  // Inserted after the migrations have run, so the rename of "Created" to "Available" does not
  // reach this row. It changed stored rows and left the column default alone.
  exec(store, "INSERT INTO serial_instances (serial_id, product_id) VALUES ('raw-unit', 'P')");

  auto cards = store.read_all_cards();
  ASSERT_TRUE(cards) << cards.error();
  ASSERT_EQ(cards->size(), std::size_t{1});
  EXPECT_EQ(cards->front().product_refs_json, "[]");

  auto unit = store.read_unit_by_id("raw-unit");
  // The read returns an optional inside an expected: the first test is that the read succeeded,
  // the second that the unit was found.
  ASSERT_TRUE(unit && *unit);
  EXPECT_EQ((*unit)->state, "Created");
}

TEST_F(MigrationRunner, RowsOlderThanAColumnReadItsDefault) {
  // At V4 the columns read at the end do not exist yet, so both rows predate them and must get
  // their values from the migrations that add the columns.
  ASSERT_TRUE(run(embedded_versions({1, 2, 3, 4})));
  exec(*connection_, "INSERT INTO cards (card_id) VALUES ('old-card')");
  exec(*connection_,
       "INSERT INTO pending_edits (entity_type, entity_id, edit_type, payload, created_at) "
       "VALUES ('card', 'old-card', 'SaveNote', '{}', '2020-01-01T00:00:00Z')");
  ASSERT_TRUE(run_embedded());
  EXPECT_EQ(query_text(*connection_, "SELECT product_refs_json FROM cards"), "[]");
  // The table has exactly one row, so nullopt here stands for a NULL in that row and not for an
  // empty result.
  EXPECT_EQ(query_text(*connection_, "SELECT github_issue_number FROM cards"), std::nullopt);
  EXPECT_EQ(query_int(*connection_, "SELECT retry_count FROM pending_edits"), 0);
  EXPECT_EQ(query_text(*connection_, "SELECT last_attempted_at FROM pending_edits"), std::nullopt);
}

// seconds counts from 1970-01-01 UTC, and nanoseconds is the fraction of a second on top of it.
struct TimeCase {
  std::int64_t seconds;
  std::uint32_t nanoseconds;
  std::string text;
};

void PrintTo(const TimeCase& test, std::ostream* out) {
  *out << test.text;
}

class AppliedOnText : public ::testing::TestWithParam<TimeCase> {};

// Checks both directions with the same text, since the runner must be able to read back at the
// next open what it wrote into applied_on.
TEST_P(AppliedOnText, FormatsAndParsesBack) {
  const detail::UtcTime time{std::chrono::sys_seconds(std::chrono::seconds(GetParam().seconds)),
                             GetParam().nanoseconds};
  EXPECT_EQ(detail::format_applied_on(time), GetParam().text);
  EXPECT_EQ(detail::parse_rfc3339(GetParam().text), time);
}

// Trailing zeros of the fraction are dropped and leading ones kept: 500000000 ns gives ".5",
// 120000000 gives ".12" and 1 gives ".000000001". With 0 ns the point disappears as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppliedOnText,
    ::testing::Values(TimeCase{1775520000, 0, "2026-04-07T00:00:00Z"},
                      TimeCase{0, 0, "1970-01-01T00:00:00Z"},
                      TimeCase{951868799, 0, "2000-02-29T23:59:59Z"},
                      TimeCase{1775520000, 500000000, "2026-04-07T00:00:00.5Z"},
                      TimeCase{1775520000, 120000000, "2026-04-07T00:00:00.12Z"},
                      TimeCase{1775520000, 1, "2026-04-07T00:00:00.000000001Z"},
                      TimeCase{1775520000, 123456789, "2026-04-07T00:00:00.123456789Z"}));

TEST(Rfc3339, AcceptsOffsetsAndLowerCaseLetters) {
  const detail::UtcTime midnight{std::chrono::sys_seconds(std::chrono::seconds(1775520000)), 0};
  EXPECT_EQ(detail::parse_rfc3339("2026-04-07T02:30:00+02:30"), midnight);
  EXPECT_EQ(detail::parse_rfc3339("2026-04-06T19:00:00-05:00"), midnight);
  EXPECT_EQ(detail::parse_rfc3339("2026-04-07t00:00:00z"), midnight);
  // The tenth decimal lies below one nanosecond and is cut off, leaving 0 ns instead of an error.
  EXPECT_EQ(detail::parse_rfc3339("2026-04-07T00:00:00.0000000001Z"), midnight);
}

TEST(Rfc3339, RefusesWhatIsNotADateTime) {
  // The cases cover missing parts, a blank in place of "T", one-digit fields, values out of range,
  // dates that do not exist, a point without digits, and characters after the end. The whole text
  // has to match, so a trailing blank or a second "Z" is refused.
  for (const char* text :
       {"", "2026-04-07", "2026-04-07T00:00:00", "2026-04-07 00:00:00Z", "2026-4-07T00:00:00Z",
        "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2026-04-31T00:00:00Z", "2026-04-07T24:00:00Z", "2026-04-07T00:60:00Z",
        "2026-04-07T00:00:61Z", "2026-04-07T00:00:00.Z", "2026-04-07T00:00:00+2:00",
        "2026-04-07T00:00:00+24:00", "2026-04-07T00:00:00Z ", "2026-04-07T00:00:00ZZ"}) {
    // The quotes in the message make the empty text and the trailing blank visible in a failure
    // report.
    EXPECT_EQ(detail::parse_rfc3339(text), std::nullopt) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace service::db::sqlite
