// The notes' writer and reader against a loopback GitHub: one comment per note through retries,
// lost answers and edits made during a write; back-off, dormancy and rate limits on an injected
// clock; and comments read back as notes with their authors.
#include "service/sync/github_sync.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_github.hpp"
#include "sqlite_test_support.hpp"

namespace service::sync::github {
namespace {

namespace sq = service::db::sqlite;
using sq::testing::query_int;
using sq::testing::value_or_throw;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kToken = "ghp_test-token-never-shown";

// A store whose cards C-1 .. C-n carry issues 1 .. n on a loopback GitHub, a clock the test
// moves, and a sleep that only records what it was asked to wait.
class GitHubNotes : public ::testing::Test {
 protected:
  void SetUp() override { github_.start(); }

  void add_cards(int count, bool with_issues = true) {
    for (int i = 1; i <= count; ++i) {
      sq::CardRow card;
      card.card_id = "C-" + std::to_string(i);
      ASSERT_TRUE(store_.upsert_card(card));
      if (with_issues) {
        ASSERT_TRUE(store_.set_card_issue_number(card.card_id, i));
        github_.add_issue(i);
      }
    }
  }

  Client make_client(std::string token = kToken) {
    ClientOptions options;
    options.api_base = github_.base_url();
    options.repository = {"octo", "repo"};
    options.token = std::move(token);
    options.http.ca_file = github_.ca_file();
    options.retry.max_attempts = 1;  // each failure reaches the flusher
    Timing timing;
    timing.http.now = [this] { return std::chrono::steady_clock::time_point(seconds(now_)); };
    timing.http.sleep = [this](milliseconds wait) {
      const std::lock_guard lock(sleeps_mutex_);
      sleeps_.push_back(wait);
      now_ += std::chrono::duration_cast<seconds>(wait).count();
    };
    timing.http.unit_random = [] { return 0.5; };
    timing.wall = [this] { return std::chrono::system_clock::time_point(seconds(now_.load())); };
    return Client(std::move(options), std::move(timing));
  }

  FlushReport flush(Client& client) {
    FlusherOptions options;
    options.clock = [this] { return std::chrono::system_clock::time_point(seconds(now_.load())); };
    options.jitter = [](std::uint64_t upper) { return upper; };
    PendingEditFlusher flusher(store_, options);
    flusher.register_writer("card", "SaveNote",
                            note_writer(store_, client, [this] { return now_.load(); }));
    auto report = flusher.run();
    if (!report) throw std::runtime_error(sq::testing::describe(report.error()));
    return *report;
  }

  std::int64_t save(std::string_view card, std::string content,
                    std::optional<std::int64_t> note_id = std::nullopt) {
    return value_or_throw(
        store_.save_note_with_edit(card, {"2026-04-07", std::move(content), std::nullopt}, note_id),
        "save");
  }

  std::vector<sq::QueuedEditStatus> queue() {
    return value_or_throw(store_.read_pending_edit_queue(), "queue");
  }

  std::vector<milliseconds> sleeps() {
    const std::lock_guard lock(sleeps_mutex_);
    return sleeps_;
  }

  test::FakeGitHub github_{"octo", "repo", kToken};
  sq::SqliteStore store_ = sq::testing::open_store();
  std::atomic<std::int64_t> now_{1'775'520'000};
  std::mutex sleeps_mutex_;
  std::vector<milliseconds> sleeps_;
};

TEST_F(GitHubNotes, AThousandNotesOnAHundredCardsBecomeExactlyAThousandComments) {
  add_cards(100);
  std::map<std::int64_t, std::pair<std::string, std::string>> saved;  // note id -> card, content
  for (int round = 0; round < 10; ++round) {
    for (int card = 1; card <= 100; ++card) {
      const std::string card_id = "C-" + std::to_string(card);
      const std::string content = "note " + std::to_string(round) + " of " + card_id;
      saved[save(card_id, content)] = {card_id, content};
    }
  }
  Client client = make_client();
  const FlushReport report = flush(client);

  EXPECT_EQ(report.written, 100);
  EXPECT_EQ(github_.comment_count(), 1000u);
  std::map<std::int64_t, int> seen;
  for (int issue = 1; issue <= 100; ++issue) {
    for (const test::FakeComment& comment : github_.comments(issue)) {
      const SplitBody split = split_comment_body(comment.body);
      ASSERT_TRUE(split.mark) << comment.body;
      ++seen[split.mark->note_id];
      const auto& [card_id, content] = saved.at(split.mark->note_id);
      EXPECT_EQ(split.mark->card_id, card_id);
      EXPECT_EQ(split.content, content);
      EXPECT_EQ("C-" + std::to_string(issue), card_id);
    }
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(std::ranges::all_of(seen, [](const auto& entry) { return entry.second == 1; }));
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(query_int(store_, "SELECT COUNT(*) FROM notes WHERE synced_at IS NULL"), 0);
  EXPECT_THAT(github_.protocol_faults(), ::testing::IsEmpty());
  // Nothing was posted twice, so nothing had to be looked up: one request per note.
  EXPECT_EQ(github_.requests(), 1000);
}

// GitHub stored the comment but its answer was lost: the retry finds the mark instead of
// posting again.
TEST_F(GitHubNotes, APostWhoseAnswerWasLostIsFoundByItsMarkAndNotRepeated) {
  add_cards(1);
  save("C-1", "first");
  save("C-1", "second");
  github_.lose_post_answers(1);
  Client client = make_client();

  FlushReport report = flush(client);
  EXPECT_EQ(report.retried, 1);
  EXPECT_EQ(github_.comment_count(), 1u);
  now_ = queue().at(0).next_attempt_at.value();
  report = flush(client);
  EXPECT_EQ(report.written, 1);
  const auto comments = github_.comments(1);
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(split_comment_body(comments[0].body).content, "first");
  EXPECT_EQ(split_comment_body(comments[1].body).content, "second");
  EXPECT_TRUE(queue().empty());
}

// Someone copies the mark of a note whose post was lost into a comment of their own: the mark
// counts only on the token user's comments, so the note is still posted, and the copy comes
// back as that person's note rather than being taken for ours.
TEST_F(GitHubNotes, AMarkInSomeoneElsesCommentIsNotTakenForOurPost) {
  add_cards(1);
  const std::int64_t note = save("C-1", "the real note");
  github_.script({"POST", 502});  // the post fails before GitHub stores it
  Client client = make_client();
  ASSERT_EQ(flush(client).retried, 1);
  const std::string forged = comment_body("the real note", "C-1", note);
  github_.add_comment(1, forged, "mallory");
  now_ = queue().at(0).next_attempt_at.value();

  EXPECT_EQ(flush(client).written, 1);
  const auto comments = github_.comments(1);
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[1].login, github_.user_login);
  EXPECT_EQ(comments[1].body, forged);

  const PullReport pulled = value_or_throw(pull_notes(store_, client), "pull");
  EXPECT_EQ(pulled.added, 1);
  EXPECT_EQ(pulled.matched, 1);
  const auto cards = value_or_throw(store_.read_all_cards(), "cards");
  EXPECT_THAT(cards.at(0).notes, ::testing::UnorderedElementsAre(
                                     sq::NoteRow{"2026-04-07", "the real note", std::nullopt},
                                     sq::NoteRow{comments[0].created_at, forged, "mallory"}));
}

// The note is edited while its first edit is on its way: the first write's success leaves the
// newer edit, which updates the same comment.
TEST_F(GitHubNotes, ANoteEditedDuringItsFirstWriteEndsAsOneUpdatedComment) {
  add_cards(1);
  const std::int64_t note = save("C-1", "v1");
  github_.hold_posts(true);
  Client client = make_client();
  FlushReport report;
  std::thread flusher([&] { report = flush(client); });
  while (github_.posts_stored() == 0) std::this_thread::sleep_for(milliseconds(1));
  save("C-1", "v2", note);
  github_.release();
  flusher.join();

  EXPECT_EQ(report.superseded, 1);
  EXPECT_EQ(report.written, 1);
  const auto comments = github_.comments(1);
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].body, comment_body("v2", "C-1", note));
  EXPECT_TRUE(queue().empty());
}

TEST_F(GitHubNotes, FifteenPassingFailuresMakeTheEditDormantAndItStopsHoldingTheCardBack) {
  add_cards(1);
  save("C-1", "a");
  Client client = make_client();
  for (int attempt = 1; attempt <= 15; ++attempt) {
    github_.script({"POST", 503});
    const FlushReport report = flush(client);
    EXPECT_EQ(attempt < 15 ? report.retried : report.made_dormant, 1) << attempt;
    if (attempt < 15) {
      EXPECT_TRUE(value_or_throw(store_.has_pending_edits_for_entity("card", "C-1"), "has"));
      now_ = queue().at(0).next_attempt_at.value();
    }
  }
  EXPECT_EQ(value_or_throw(store_.count_active_pending_edits(), "count"), 0);
  EXPECT_FALSE(value_or_throw(store_.has_pending_edits_for_entity("card", "C-1"), "has"));
  const auto status = queue().at(0);
  EXPECT_TRUE(status.dormant);
  EXPECT_THAT(status.dormant_reason.value_or(""), ::testing::HasSubstr("HTTP 503"));
  EXPECT_EQ(github_.comment_count(), 0u);
}

TEST_F(GitHubNotes, FailuresNoRetryMendsAreDormantAtOnceWithTheirReason) {
  add_cards(3);
  ASSERT_TRUE(store_.set_card_issue_number("C-2", 404));  // an issue GitHub does not have
  sq::CardRow bare;
  bare.card_id = "C-9";
  ASSERT_TRUE(store_.upsert_card(bare));  // no issue number at all
  // Written in the order saved: the scripted 422 meets C-1's post.
  save("C-9", "nowhere");
  save("C-1", "refused");
  save("C-2", "gone");
  save("C-3", "fine");
  github_.script({"POST", 422, {}, R"({"message":"Validation Failed"})"});
  Client client = make_client();

  const FlushReport report = flush(client);
  EXPECT_EQ(report.made_dormant, 3);
  EXPECT_EQ(report.written, 1);
  std::map<std::string, std::string> reasons;
  for (const auto& status : queue()) {
    EXPECT_TRUE(status.dormant);
    reasons[status.edit.entity_id] = status.dormant_reason.value_or("");
  }
  EXPECT_THAT(reasons["C-9"], ::testing::HasSubstr("no GitHub issue number"));
  EXPECT_THAT(reasons["C-2"], ::testing::HasSubstr("HTTP 404"));
  EXPECT_THAT(reasons["C-1"], ::testing::HasSubstr("HTTP 422 (Validation Failed)"));
  EXPECT_EQ(github_.comments(3).size(), 1u);
}

TEST_F(GitHubNotes, ARefusedTokenOrAnUnreachableHostStopsTheRunWithoutChargingAnEdit) {
  add_cards(2);
  save("C-1", "a");
  save("C-2", "b");
  Client refused = make_client("wrong-token");
  FlushReport report = flush(refused);
  EXPECT_THAT(report.stopped.value_or(""), ::testing::HasSubstr("HTTP 401"));
  EXPECT_THAT(report.stopped.value_or(""), ::testing::Not(::testing::HasSubstr("wrong-token")));

  ClientOptions options;
  options.api_base = "https://127.0.0.1:1";
  options.repository = {"octo", "repo"};
  options.token = kToken;
  options.retry.max_attempts = 1;
  Client unreachable(options, Timing::system());
  report = flush(unreachable);
  EXPECT_TRUE(report.stopped.has_value());

  // A server that takes the connection and never answers: the run's own GET /user times out.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  options.api_base = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  options.http.connect_timeout = milliseconds(300);
  options.http.total_timeout = milliseconds(600);
  options.http.stall_timeout = milliseconds(300);
  Client silent(options, Timing::system());
  report = flush(silent);
  ::close(listener);
  EXPECT_TRUE(report.stopped.has_value());

  for (const auto& status : queue()) {
    EXPECT_EQ(status.edit.retry_count, 0) << status.edit.entity_id;
    EXPECT_EQ(status.next_attempt_at, std::nullopt);
  }
  EXPECT_EQ(github_.comment_count(), 0u);
}

TEST_F(GitHubNotes, RateLimitsAreWaitedOutOnTheInjectedClock) {
  add_cards(1);
  save("C-1", "a");
  save("C-1", "b");
  save("C-1", "c");
  // The primary limit: remaining 0, reset two minutes ahead.
  github_.script(
      {"POST",
       403,
       {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(now_.load() + 120)}},
       R"({"message":"API rate limit exceeded"})"});
  // A secondary limit that says how long, and one that does not, twice.
  github_.script({"POST",
                  403,
                  {{"retry-after", "30"}},
                  R"({"message":"You have exceeded a secondary rate limit"})"});
  github_.script({"POST", 429, {}, R"({"message":"secondary rate limit"})"});
  github_.script({"POST", 403, {}, R"({"message":"You have exceeded a secondary rate limit"})"});
  Client client = make_client();
  const auto started = std::chrono::steady_clock::now();

  const FlushReport report = flush(client);
  EXPECT_EQ(report.written, 1);
  EXPECT_EQ(github_.comment_count(), 3u);
  // 121 s to the reset (plus a second), 30 s as asked, then a minute doubling.
  EXPECT_EQ(sleeps(),
            (std::vector<milliseconds>{seconds(121), seconds(30), seconds(240), seconds(480)}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(30)) << "no real sleeping";
}

TEST_F(GitHubNotes, CommentsMadeOnGitHubComeBackAsNotesWithTheirAuthorsAndOursAreNotDoubled) {
  add_cards(2);
  const std::int64_t ours = save("C-1", "posted by the service");
  Client client = make_client();
  ASSERT_EQ(flush(client).written, 1);
  // More than a page of comments from people on issue 1, one on issue 2.
  std::vector<std::int64_t> theirs;
  for (int i = 0; i < 150; ++i) {
    theirs.push_back(github_.add_comment(1, "reply " + std::to_string(i), "octocat"));
  }
  github_.add_comment(2, "on the other card", "hubot");

  PullReport pulled = value_or_throw(pull_notes(store_, client), "pull");
  EXPECT_EQ(pulled.added, 151);
  EXPECT_EQ(pulled.matched, 1);
  const auto notes_of = [&](std::string_view card) {
    std::vector<sq::NoteRow> notes;
    for (const auto& row : value_or_throw(store_.read_all_cards(), "cards")) {
      if (row.card_id == card) notes = row.notes;
    }
    return notes;
  };
  auto notes = notes_of("C-1");
  ASSERT_EQ(notes.size(), 151u);
  EXPECT_EQ(
      std::ranges::count(notes, sq::NoteRow{"2026-04-07", "posted by the service", std::nullopt}),
      1);
  EXPECT_EQ(std::ranges::count_if(notes,
                                  [](const sq::NoteRow& note) {
                                    return note.author == std::optional<std::string>("octocat");
                                  }),
            150);
  EXPECT_EQ(notes_of("C-2").at(0).author, "hubot");

  // An edit on GitHub updates its note; what did not change is asked with its validator.
  github_.edit_comment(theirs[7], "reply 7, edited");
  pulled = value_or_throw(pull_notes(store_, client), "pull again");
  EXPECT_EQ(pulled.added, 0);
  EXPECT_EQ(pulled.updated, 1);
  notes = notes_of("C-1");
  EXPECT_EQ(notes.size(), 151u);
  EXPECT_EQ(std::ranges::count_if(
                notes, [](const sq::NoteRow& note) { return note.content == "reply 7, edited"; }),
            1);
  const std::int64_t unchanged_before = github_.not_modified_answers();
  (void)value_or_throw(pull_notes(store_, client), "settle");
  pulled = value_or_throw(pull_notes(store_, client), "unchanged");
  EXPECT_EQ(pulled.issues_unchanged, 2);
  EXPECT_GE(github_.not_modified_answers() - unchanged_before, 2);
  EXPECT_EQ(value_or_throw(store_.read_note_comment_link(ours), "link").value().comment_id,
            github_.comments(1).at(0).id);
}

TEST_F(GitHubNotes, ANextPageOutsideTheApiIsNotFollowedWithTheToken) {
  add_cards(1);
  github_.script(
      {"GET", 200, {{"Link", "<https://elsewhere.example/steal?page=2>; rel=\"next\""}}, "[]"});
  Client client = make_client();
  const auto pages = client.list_comments(1, std::nullopt, std::nullopt);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().kind, FailureKind::Permanent);
  EXPECT_EQ(github_.requests(), 1);
}

}  // namespace
}  // namespace service::sync::github
