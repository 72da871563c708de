// The flusher and the store operations under it: notes saved with their edit in one
// transaction, edits taken oldest first, removed only while still the same row, retried with
// back-off, parked as dormant, and one flusher at a time per store file.
#include "service/sync/pending_edit_flusher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/sqlite/dates.hpp"
#include "db/sqlite/note_payload.hpp"
#include "sqlite_test_support.hpp"

namespace service::sync {
namespace {

namespace sq = service::db::sqlite;
using sq::testing::exec;
using sq::testing::query_int;
using sq::testing::query_text;
using sq::testing::value_or_throw;
using std::chrono::seconds;

// A store with cards C-1 .. C-3, a clock the test moves, and a jitter that draws the ceiling
// itself, so that every wait is the longest the policy allows.
class Flusher : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"C-1", "C-2", "C-3"}) {
      sq::CardRow card;
      card.card_id = id;
      ASSERT_TRUE(store_.upsert_card(card));
    }
  }

  FlusherOptions options() {
    FlusherOptions options;
    options.clock = [this] { return std::chrono::system_clock::time_point(seconds(now_)); };
    options.jitter = [](std::uint64_t upper) { return upper; };
    return options;
  }

  std::int64_t save(std::string_view card, std::string content,
                    std::optional<std::int64_t> note_id = std::nullopt) {
    return value_or_throw(
        store_.save_note_with_edit(card, {"2026-04-07", std::move(content), "octocat"}, note_id),
        "save_note_with_edit");
  }

  std::vector<sq::QueuedEditStatus> queue() {
    return value_or_throw(store_.read_pending_edit_queue(), "read_pending_edit_queue");
  }

  FlushReport run(PendingEditFlusher& flusher) {
    auto report = flusher.run();
    if (!report) throw std::runtime_error(sq::testing::describe(report.error()));
    return *report;
  }

  sq::SqliteStore store_ = sq::testing::open_store();
  std::int64_t now_ = 1'775'520'000;
};

std::vector<std::int64_t> note_ids(std::string_view payload) {
  std::vector<std::int64_t> ids;
  const auto notes = sq::detail::read_note_payload(payload);
  for (const auto& note : notes.value()) ids.push_back(note.note_id);
  return ids;
}

TEST_F(Flusher, SavedNotesOfACardShareOneEditListingEveryUnwrittenNote) {
  const std::int64_t first = save("C-1", "first");
  const std::int64_t second = save("C-1", "second \"quoted\"\n\\ line");
  save("C-2", "other card");
  // Editing the first note replaces its entry rather than adding one.
  EXPECT_EQ(save("C-1", "first, edited", first), first);

  EXPECT_EQ(query_int(store_, "SELECT COUNT(*) FROM notes"), 3);
  EXPECT_EQ(query_text(store_, "SELECT content FROM notes WHERE id = " + std::to_string(first)),
            "first, edited");
  const auto edits = queue();
  ASSERT_EQ(edits.size(), 2u);
  const sq::PendingEdit& card_edit = edits[1].edit;  // the replaced edit is the newest row
  EXPECT_EQ(card_edit.entity_type, "card");
  EXPECT_EQ(card_edit.entity_id, "C-1");
  EXPECT_EQ(card_edit.edit_type, "SaveNote");
  EXPECT_EQ(note_ids(card_edit.payload), (std::vector<std::int64_t>{first, second}));
  const auto notes = sq::detail::read_note_payload(card_edit.payload).value();
  EXPECT_EQ(notes[0], (sq::detail::PayloadNote{first, "2026-04-07", "first, edited", "octocat"}));
  EXPECT_EQ(notes[1].content, "second \"quoted\"\n\\ line");
}

// Neither half of the pair is left behind when the other fails.
TEST_F(Flusher, ANoteAndItsEditAreSavedTogetherOrNotAtAll) {
  // No card: the note's foreign key refuses it, and no edit is queued.
  EXPECT_FALSE(store_.save_note_with_edit("C-404", {"2026-04-07", "x", std::nullopt}));
  // The edit's insertion refused: the note goes too.
  exec(store_,
       "CREATE TRIGGER refuse BEFORE INSERT ON pending_edits BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_FALSE(store_.save_note_with_edit("C-1", {"2026-04-07", "x", std::nullopt}));
  // An edit of a note that the card does not hold.
  exec(store_, "DROP TRIGGER refuse");
  const std::int64_t note = save("C-1", "kept");
  const auto foreign = store_.save_note_with_edit("C-2", {"d", "y", std::nullopt}, note);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is_no_row());

  EXPECT_EQ(query_int(store_, "SELECT COUNT(*) FROM notes"), 1);
  EXPECT_EQ(query_int(store_, "SELECT COUNT(*) FROM pending_edits"), 1);
  EXPECT_EQ(query_text(store_, "SELECT content FROM notes"), "kept");
}

TEST_F(Flusher, WritesDueEditsOldestFirstAndLeavesKindsWithoutAWriter) {
  save("C-2", "b");
  save("C-1", "a");
  ASSERT_TRUE(store_.queue_pending_edit("card", "C-3", "Archive", "{}"));
  std::vector<std::string> seen;
  PendingEditFlusher flusher(store_, options());
  flusher.register_writer("card", "SaveNote", [&](const sq::PendingEdit& edit) {
    seen.push_back(edit.entity_id);
    // The writer sees the edit as taken (no earlier attempt); the row is marked before the write.
    EXPECT_EQ(edit.last_attempted_at, std::nullopt);
    EXPECT_EQ(query_text(store_, "SELECT last_attempted_at FROM pending_edits WHERE id = " +
                                     std::to_string(edit.id)),
              sq::format_utc_timestamp(std::uint64_t(now_)));
    return WriteResult{};
  });

  const FlushReport report = run(flusher);
  EXPECT_EQ(seen, (std::vector<std::string>{"C-2", "C-1"}));
  EXPECT_EQ(report.written, 2);
  EXPECT_EQ(report.unhandled, 1);
  const auto left = queue();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].edit.edit_type, "Archive");
  EXPECT_EQ(left[0].edit.retry_count, 0);
}

// A note edited while its first edit is being written: the first write's success must not
// remove the newer edit, which is written next.
TEST_F(Flusher, ANewerEditQueuedDuringTheWriteStaysAndIsWrittenNext) {
  const std::int64_t note = save("C-1", "v1");
  std::vector<std::string> written;
  PendingEditFlusher flusher(store_, options());
  flusher.register_writer("card", "SaveNote", [&](const sq::PendingEdit& edit) {
    const auto notes = sq::detail::read_note_payload(edit.payload).value();
    written.push_back(notes.at(0).content);
    if (written.size() == 1) save("C-1", "v2", note);
    return WriteResult{};
  });

  const FlushReport report = run(flusher);
  EXPECT_EQ(written, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(report.superseded, 1);
  EXPECT_EQ(report.written, 1);
  EXPECT_TRUE(queue().empty());
}

TEST_F(Flusher, APassingFailureIsRetriedAfterItsBackOffAndGoesDormantAtFifteen) {
  save("C-1", "a");
  int attempts = 0;
  PendingEditFlusher flusher(store_, options());
  flusher.register_writer("card", "SaveNote", [&](const sq::PendingEdit&) {
    ++attempts;
    return WriteResult{WriteStatus::Retry, "HTTP 503"};
  });
  const BackoffPolicy policy;

  for (std::int64_t failure = 1; failure <= 15; ++failure) {
    const FlushReport report = run(flusher);
    EXPECT_EQ(failure < 15 ? report.retried : report.made_dormant, 1) << "failure " << failure;
    const auto status = queue().at(0);
    EXPECT_EQ(status.edit.retry_count, failure);
    EXPECT_EQ(status.edit.last_attempted_at, sq::format_utc_timestamp(std::uint64_t(now_)));
    EXPECT_EQ(status.next_attempt_at, now_ + policy.ceiling(failure).count());
    // Not due again before its wait is over.
    now_ = *status.next_attempt_at - 1;
    EXPECT_EQ(run(flusher), FlushReport{});
    now_ += 1;
    if (failure < 15) {
      EXPECT_EQ(value_or_throw(store_.count_active_pending_edits(), "count"), 1);
    }
  }
  EXPECT_EQ(attempts, 15);
  EXPECT_EQ(value_or_throw(store_.count_active_pending_edits(), "count"), 0);
  EXPECT_FALSE(value_or_throw(store_.has_pending_edits_for_entity("card", "C-1"), "has"));
  const auto status = queue().at(0);
  EXPECT_TRUE(status.dormant);
  EXPECT_THAT(status.dormant_reason.value_or(""), ::testing::HasSubstr("HTTP 503"));
  now_ += 365 * 86400;
  EXPECT_EQ(run(flusher), FlushReport{}) << "a dormant edit is not tried again";
}

TEST_F(Flusher, APermanentFailureIsDormantAtOnceWithItsReasonAndAWholeRunFailureChargesNothing) {
  save("C-1", "a");
  save("C-2", "b");
  save("C-3", "c");
  PendingEditFlusher flusher(store_, options());
  flusher.register_writer("card", "SaveNote", [&](const sq::PendingEdit& edit) {
    if (edit.entity_id == "C-1") return WriteResult{WriteStatus::Permanent, "HTTP 404: no issue"};
    return WriteResult{WriteStatus::StopRun, "no token"};
  });

  const FlushReport report = run(flusher);
  EXPECT_EQ(report.made_dormant, 1);
  EXPECT_EQ(report.stopped, "no token");
  const auto statuses = queue();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_TRUE(statuses[0].dormant);
  EXPECT_EQ(statuses[0].dormant_reason, "HTTP 404: no issue");
  for (const auto& untouched : {statuses[1], statuses[2]}) {
    EXPECT_FALSE(untouched.dormant);
    EXPECT_EQ(untouched.edit.retry_count, 0) << untouched.edit.entity_id;
    EXPECT_EQ(untouched.next_attempt_at, std::nullopt);
  }
  EXPECT_EQ(value_or_throw(store_.count_active_pending_edits(), "count"), 2);
  // Queuing the entity again revives it as a fresh edit, without the old reason.
  save("C-1", "again");
  EXPECT_EQ(queue().back().dormant_reason, std::nullopt);
}

TEST(BackoffPolicy, DoublesFromTheBaseUpToTheCapAndSpendsAboutADayBeforeDormancy) {
  const BackoffPolicy policy;
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0}, {1, 60}, {2, 120}, {9, 15360}, {10, 28800}, {14, 28800}, {1000, 28800}};
  for (const auto& [failures, wait] : cases) {
    EXPECT_EQ(policy.ceiling(failures).count(), wait) << failures << " failures";
  }
  std::int64_t longest = 0;
  for (std::int64_t failures = 1; failures < 15; ++failures) {
    longest += policy.ceiling(failures).count();
  }
  // Full jitter draws half the ceiling on average: about a day in all.
  EXPECT_NEAR(static_cast<double>(longest) / 2, 86400.0, 4 * 3600.0);
}

TEST_F(Flusher, TheDefaultJitterStaysWithinTheCeiling) {
  save("C-1", "a");
  FlusherOptions unjittered = options();
  unjittered.jitter = nullptr;
  PendingEditFlusher flusher(store_, unjittered);
  flusher.register_writer("card", "SaveNote", [](const sq::PendingEdit&) {
    return WriteResult{WriteStatus::Retry, "x"};
  });
  for (std::int64_t failure = 1; failure <= 6; ++failure) {
    (void)run(flusher);
    const auto next = queue().at(0).next_attempt_at.value();
    EXPECT_GE(next, now_);
    EXPECT_LE(next, now_ + BackoffPolicy{}.ceiling(failure).count());
    now_ = next;
  }
}

TEST_F(Flusher, OneFlusherAtATimeHoldsAStoreFilesLock) {
  sq::testing::TempDirectory folder;
  const auto lock = flush_lock_path(folder / "store.db");
  FlusherOptions locked = options();
  locked.lock_path = lock;
  save("C-1", "a");
  std::optional<FlushErrorKind> second_run;
  PendingEditFlusher first(store_, locked);
  first.register_writer("card", "SaveNote", [&](const sq::PendingEdit&) {
    PendingEditFlusher second(store_, locked);
    auto refused = second.run();
    if (!refused) second_run = refused.error().kind;
    return WriteResult{};
  });

  EXPECT_EQ(run(first).written, 1);
  EXPECT_EQ(second_run, FlushErrorKind::AlreadyRunning);
  // Released with the run.
  PendingEditFlusher later(store_, locked);
  EXPECT_TRUE(later.run());
}

// A store that never ran a flusher keeps the migrations' schema: reads create nothing.
TEST_F(Flusher, ReadsOfAStoreWithoutTheFlushersTablesCreateNone) {
  ASSERT_TRUE(store_.queue_pending_edit("card", "C-1", "SaveNote", "{}"));
  const std::int64_t tables = query_int(store_, "SELECT COUNT(*) FROM sqlite_master");
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_EQ(value_or_throw(store_.take_due_pending_edits(now_, 0, 10), "take").size(), 1u);
  EXPECT_EQ(value_or_throw(store_.read_note_comment_link(1), "link"), std::nullopt);
  EXPECT_EQ(value_or_throw(store_.read_comment_cursor("o/r", 1), "cursor"), sq::CommentCursor{});
  EXPECT_EQ(query_int(store_, "SELECT COUNT(*) FROM sqlite_master"), tables);
}

}  // namespace
}  // namespace service::sync
