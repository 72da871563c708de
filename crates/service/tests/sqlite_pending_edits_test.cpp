/*
 * Checks the queue of pending edits in the store and the date functions behind its timestamps.
 * Edits are queued through the store's own method, while direct SQL puts rows into states that are
 * hard to reach otherwise, such as a high retry count or a damaged value. The store's count and
 * entity check are then compared with the raw rows: an edit with 15 or more retries stays in the
 * table but no longer counts as active.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "db/sqlite/dates.hpp"
#include "sqlite_test_support.hpp"

namespace service::db::sqlite {
namespace {

using testing::exec;
using testing::query_int;
using testing::query_text;
using testing::value_or_throw;

class PendingEdits : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, and
  // the calling test carries on.
  void queue(std::string_view entity_type, std::string_view entity_id, std::string_view edit_type,
             std::string_view payload = "{}") {
    auto queued = store_.queue_pending_edit(entity_type, entity_id, edit_type, payload);
    ASSERT_TRUE(queued) << queued.error();
  }
  // Counts the edits below the retry limit, in contrast to rows(), which counts the whole table.
  // Tests compare the two to tell a dormant edit from a deleted one.
  std::int64_t active() { return value_or_throw(store_.count_active_pending_edits(), "count"); }
  bool holds(std::string_view entity_type, std::string_view entity_id) {
    return value_or_throw(store_.has_pending_edits_for_entity(entity_type, entity_id), "has");
  }
  std::int64_t rows() { return query_int(store_, "SELECT COUNT(*) FROM pending_edits"); }

  SqliteStore store_ = testing::open_store();
};

// One edit per (entity_id, edit_type): the entity type takes no part in the replacement.
TEST_F(PendingEdits, QueuingReplacesTheEditOfTheSameEntityAndEditType) {
  queue("card", "C-1", "SaveNote", "first");
  const std::int64_t first_id = query_int(store_, "SELECT id FROM pending_edits");
  // Gives the first edit a retry history, so that the checks below can show that the replacement
  // starts from zero and does not inherit it.
  exec(store_, "UPDATE pending_edits SET retry_count = 3, last_attempted_at = 'then'");
  queue("recipient", "C-1", "SaveNote", "second");

  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(active(), 1);
  // The old row is deleted and a new one inserted, not updated. The table is empty in between, and
  // SQLite would then hand out id 1 again unless the column is AUTOINCREMENT, so a greater id also
  // shows that ids are not reused.
  EXPECT_GT(query_int(store_, "SELECT id FROM pending_edits"), first_id);
  EXPECT_EQ(query_text(store_, "SELECT entity_type FROM pending_edits"), "recipient");
  EXPECT_EQ(query_text(store_, "SELECT payload FROM pending_edits"), "second");
  EXPECT_EQ(query_int(store_, "SELECT retry_count FROM pending_edits"), 0);
  EXPECT_EQ(query_text(store_, "SELECT last_attempted_at FROM pending_edits"), std::nullopt);
}

TEST_F(PendingEdits, EditsOfAnotherTypeOrEntityLiveSideBySide) {
  queue("card", "C-1", "SaveNote");
  queue("card", "C-1", "SetStatus");
  queue("card", "C-2", "SaveNote");
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(active(), 3);
}

TEST_F(PendingEdits, EntityCheckMatchesTypeAndId) {
  queue("card", "C-1", "SaveNote");
  EXPECT_TRUE(holds("card", "C-1"));
  EXPECT_FALSE(holds("recipient", "C-1"));
  EXPECT_FALSE(holds("card", "C-2"));
}

TEST_F(PendingEdits, EmptyQueueHoldsNothingBack) {
  EXPECT_EQ(active(), 0);
  EXPECT_FALSE(holds("card", "C-1"));
}

// active is whether an edit with this retry_count should still count and hold its entity back.
struct RetryCase {
  int retry_count;
  bool active;
};

void PrintTo(const RetryCase& test, std::ostream* out) {
  *out << "retry_count " << test.retry_count;
}

class Dormancy : public PendingEdits, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Dormancy, StartsAtFifteenRetries) {
  queue("card", "C-1", "SaveNote");
  // The second edit keeps its retry count of 0, so the expected count is 2 or 1. This shows that
  // the limit applies to single edits and not to the queue as a whole.
  queue("card", "C-2", "SaveNote");
  exec(store_, "UPDATE pending_edits SET retry_count = " + std::to_string(GetParam().retry_count) +
                   " WHERE entity_id = 'C-1'");
  EXPECT_EQ(active(), GetParam().active ? 2 : 1);
  EXPECT_EQ(holds("card", "C-1"), GetParam().active);
  EXPECT_EQ(rows(), 2);  // a dormant edit stays queued
}

// 14 and 15 are the two sides of the limit. 16 shows that the check is a range and not a test for
// exactly 15.
INSTANTIATE_TEST_SUITE_P(Cases, Dormancy,
                         ::testing::Values(RetryCase{0, true}, RetryCase{14, true},
                                           RetryCase{15, false}, RetryCase{16, false}));

TEST_F(PendingEdits, QueuingAgainRevivesADormantEdit) {
  queue("card", "C-1", "SaveNote", "old");
  exec(store_, "UPDATE pending_edits SET retry_count = 15");
  ASSERT_EQ(active(), 0);
  // Queuing replaces the row, which resets retry_count to 0 and so brings the entity back under
  // the limit.
  queue("card", "C-1", "SaveNote", "new");
  EXPECT_EQ(active(), 1);
  EXPECT_TRUE(holds("card", "C-1"));
  EXPECT_EQ(query_text(store_, "SELECT payload FROM pending_edits"), "new");
}

TEST_F(PendingEdits, CreatedAtIsTheCurrentUtcSecond) {
  auto now = [] {
    return format_utc_timestamp(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));
  };
  // The two readings bracket the call, so the test holds even if the second changes while it runs.
  const std::string before = now();
  queue("card", "C-1", "SaveNote");
  const std::string after = now();
  const auto created_at = query_text(store_, "SELECT created_at FROM pending_edits");
  ASSERT_TRUE(created_at);
  // std::regex, not MatchesRegex: GoogleTest's own regular expressions on Windows lack [] and {}.
  EXPECT_TRUE(std::regex_match(
      *created_at, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")))
      << *created_at;
  // Comparing as text is enough: the fields have fixed widths and run from year to second, so
  // alphabetical order is time order up to the year 9999.
  EXPECT_LE(before, *created_at);
  EXPECT_LE(*created_at, after);
}

// A failed INSERT must not lose the edit that its DELETE removed: both run in one transaction.
TEST_F(PendingEdits, FailedInsertKeepsTheEarlierEdit) {
  queue("card", "C-1", "SaveNote", "earlier");
  const std::int64_t id = query_int(store_, "SELECT id FROM pending_edits");
  // The trigger fires for the payload 'boom' alone, so the first edit is unaffected. RAISE(ABORT)
  // undoes just the failing INSERT and leaves the transaction open with the DELETE still in it;
  // the store has to roll back by itself to restore the row.
  exec(store_,
       "CREATE TRIGGER injected BEFORE INSERT ON pending_edits WHEN NEW.payload = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");

  auto result = store_.queue_pending_edit("card", "C-1", "SaveNote", "boom");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "injected failure");
  EXPECT_EQ(rows(), 1);
  // The same id means that the original row came back through the rollback and was not inserted
  // anew.
  EXPECT_EQ(query_int(store_, "SELECT id FROM pending_edits"), id);
  EXPECT_EQ(query_text(store_, "SELECT payload FROM pending_edits"), "earlier");
  EXPECT_TRUE(holds("card", "C-1"));
  // A transaction left open would swallow the writes that follow on this connection.
  EXPECT_TRUE(testing::in_autocommit(store_));
}

struct TimestampCase {
  std::uint64_t seconds;
  std::string text;
};

void PrintTo(const TimestampCase& test, std::ostream* out) {
  *out << test.seconds;
}

class UtcTimestamp : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(UtcTimestamp, Formats) {
  EXPECT_EQ(format_utc_timestamp(GetParam().seconds), GetParam().text);
}

// 86399 is the last second of the first day. From 253402300800 on the year takes five digits, so
// the text grows longer and its alphabetical order no longer follows time.
INSTANTIATE_TEST_SUITE_P(Cases, UtcTimestamp,
                         ::testing::Values(TimestampCase{1775520000, "2026-04-07T00:00:00Z"},
                                           TimestampCase{951782400, "2000-02-29T00:00:00Z"},
                                           TimestampCase{951868799, "2000-02-29T23:59:59Z"},
                                           TimestampCase{0, "1970-01-01T00:00:00Z"},
                                           TimestampCase{86399, "1970-01-01T23:59:59Z"},
                                           TimestampCase{253402300799, "9999-12-31T23:59:59Z"},
                                           TimestampCase{253402300800, "10000-01-01T00:00:00Z"}));

struct CivilCase {
  std::uint64_t days;
  CivilDate date;
};

void PrintTo(const CivilCase& test, std::ostream* out) {
  *out << "day " << test.days;
}

class CivilFromDays : public ::testing::TestWithParam<CivilCase> {};

TEST_P(CivilFromDays, Converts) {
  EXPECT_EQ(civil_from_days(GetParam().days), GetParam().date);
}

// Day 0 is 1970-01-01. January takes days 0 to 30, so day 58 is 28 February and day 59 is already
// 1 March, as 1970 is not a leap year. In 2000, divisible by 400, day 11016 is 29 February.
INSTANTIATE_TEST_SUITE_P(
    Cases, CivilFromDays,
    ::testing::Values(CivilCase{0, {1970, 1, 1}}, CivilCase{58, {1970, 2, 28}},
                      CivilCase{59, {1970, 3, 1}}, CivilCase{11016, {2000, 2, 29}},
                      CivilCase{11017, {2000, 3, 1}}, CivilCase{20550, {2026, 4, 7}},
                      CivilCase{2932896, {9999, 12, 31}}, CivilCase{2932897, {10000, 1, 1}}));

// A value of the wrong storage class, as another program may write one, fails the read that
// meets it, as the card reads do, rather than being counted as no edit.
TEST_F(PendingEdits, AValueOfTheWrongStorageClassFailsTheRead) {
  // damage is an UPDATE that SQLite accepts, since a column type there is an affinity and does not
  // force the storage class.
  struct Case {
    const char* name;
    const char* damage;
  };
  // A plain SQL filter would hide most of these rows: text sorts after every number, so 'never' is
  // not below 15, and a blob does not equal the text 'C-1'. The reads have to notice the storage
  // class for the error to appear.
  for (const Case& test :
       {Case{"retry count as text", "UPDATE pending_edits SET retry_count = 'never'"},
        Case{"retry count as real", "UPDATE pending_edits SET retry_count = 1.5"},
        Case{"entity id as blob", "UPDATE pending_edits SET entity_id = CAST(entity_id AS BLOB)"},
        Case{"entity type as blob",
             "UPDATE pending_edits SET entity_type = CAST(entity_type AS BLOB)"}}) {
    // Removes the row damaged by the previous case, which would otherwise make this one fail for
    // the wrong reason.
    exec(store_, "DELETE FROM pending_edits");
    queue("card", "C-1", "SaveNote");
    exec(store_, test.damage);
    auto count = store_.count_active_pending_edits();
    auto held = store_.has_pending_edits_for_entity("card", "C-1");
    ASSERT_FALSE(held) << test.name << ": read as " << *held;
    EXPECT_EQ(held.error().kind(), StoreErrorKind::ColumnTypeMismatch) << test.name;
    // The choice hangs on the case name, so a new case that damages retry_count must have a name
    // starting with "retry". For the two blob cases the result of the count is left open.
    if (std::string_view(test.name).starts_with("retry")) {
      ASSERT_FALSE(count) << test.name << ": counted " << *count;
      EXPECT_EQ(count.error().kind(), StoreErrorKind::ColumnTypeMismatch) << test.name;
    }
  }
}

}  // namespace
}  // namespace service::db::sqlite
