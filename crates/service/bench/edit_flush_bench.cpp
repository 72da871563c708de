// The pending-edit flusher's own cost beside a bare queue_pending_edit, and a flush of 10,000
// notes to a loopback GitHub beside the same 10,000 requests sent without the store, whose ratio
// gives the store's share of a real flush (1.25x is a 20 % share).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "service/db/sqlite.hpp"
#include "service/sync/pending_edit_flusher.hpp"

#ifdef SERVICE_BENCH_GITHUB
#include "fake_github.hpp"
#include "service/sync/github_sync.hpp"
#endif

namespace service::bench {
namespace {

using db::sqlite::SqliteStore;

// Times the pending-edit flusher in two pairs of benchmarks, where one of each pair goes through
// the library and its twin does the comparison work alone. Every benchmark uses twins_agree to
// confirm that the expected number of edits or comments was handled, so that a ratio compares
// equal work. Setup steps go through require and end the process when they fail. The GitHub pair
// is built only with SERVICE_BENCH_GITHUB and shares one loopback server, so its comments are
// counted as a difference from the count before each flush.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "service-bench: %s\n", what.c_str());
  std::abort();
}

// The message is put together only on failure, which keeps the check cheap inside the timed loop
// of flusher_queue.
template <class Result>
void require(const Result& result, const char* what) {
  if (!result) fail(std::string(what) + ": " + result.error().message());
}

SqliteStore fresh_store() {
  auto store = db::sqlite::open_in_memory();
  if (!store) fail("open_in_memory: " + store.error().message());
  return std::move(*store);
}

// One spelling for both uses: the entity of a queued edit and the card id in the GitHub pair, so 7
// gives "C-7" in each.
std::string edit_entity(std::int64_t i) {
  return "C-" + std::to_string(i);
}
constexpr std::string_view kPayload = R"({"notes":[]})";

void queue_edits(const SqliteStore& store, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    require(store.queue_pending_edit("card", edit_entity(i), "SaveNote", kPayload), "queue");
  }
}

// Reads the whole queue to count it, so it is called only before the timed loops.
std::int64_t rows(const SqliteStore& store) {
  auto count = store.read_pending_edit_queue();
  require(count, "read_pending_edit_queue");
  return static_cast<std::int64_t>(count->size());
}

// Take, mark and remove: what the flusher adds to each edit besides its writer, which here does
// nothing. The queue is filled outside the timing.
void flusher_lib(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const SqliteStore store = fresh_store();
  // The flusher's tables exist from the first failure on; a steady store has them.
  require(store.make_pending_edit_dormant(0, 0, "none"), "tables");
  service::sync::PendingEditFlusher flusher(store);
  // A default WriteResult has to count as a successful write: the check below expects written to
  // equal count.
  flusher.register_writer("card", "SaveNote",
                          [](const db::sqlite::PendingEdit&) { return sync::WriteResult{}; });
  {
    queue_edits(store, count);
    const auto report = flusher.run();
    if (!twins_agree(state, report && report->written == count && rows(store) == 0,
                     "the flusher wrote every edit and emptied the queue")) {
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Each run empties the queue, so without this refill the second iteration would time a flush
    // of nothing.
    queue_edits(store, count);
    state.ResumeTiming();
    auto report = flusher.run();
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void flusher_queue(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const SqliteStore store = fresh_store();
  // This first fill serves the check only; the first iteration deletes its rows before the clock
  // resumes.
  queue_edits(store, count);
  if (!twins_agree(state, rows(store) == count, "one row per queued edit")) return;
  for (auto _ : state) {
    state.PauseTiming();
    // Emptied before every fill, or the table would grow by count rows per iteration and later
    // inserts would meet a larger table.
    const int cleared = store.with_connection([](sqlite3& connection) {
      return sqlite3_exec(&connection, "DELETE FROM pending_edits", nullptr, nullptr, nullptr);
    });
    if (cleared != SQLITE_OK) fail("DELETE FROM pending_edits");
    state.ResumeTiming();
    queue_edits(store, count);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The report splits the name at its last slash: what precedes it, plus the argument, is the row
// (flusher_take_mark_remove/1000), and "lib" marks the variant that is divided by its twin.
BENCHMARK(flusher_lib)->Name("flusher_take_mark_remove/lib")->Arg(1000);
BENCHMARK(flusher_queue)->Name("flusher_take_mark_remove/queue_pending_edit")->Arg(1000);

#ifdef SERVICE_BENCH_GITHUB
constexpr std::int64_t kFlushEdits = 10'000;

struct Loopback {
  test::FakeGitHub github{"octo", "repo", "bench-token"};
  // Issues 1 to 10,000 are the numbers that cards_with_notes gives its cards, so each note has an
  // issue to be posted to.
  Loopback() {
    for (std::int64_t i = 1; i <= kFlushEdits; ++i) github.add_issue(i);
    github.start();
  }
  // Repository and token must match those the fake server was constructed with.
  sync::github::Client client() {
    sync::github::ClientOptions options;
    options.api_base = github.base_url();
    options.repository = {"octo", "repo"};
    options.token = "bench-token";
    options.http.ca_file = github.ca_file();
    return sync::github::Client(std::move(options), sync::github::Timing::system());
  }
};

// Built at the first call and kept until the process exits, so runs without a GitHub benchmark pay
// nothing and repetitions share one server.
Loopback& loopback() {
  static Loopback made;
  return made;
}

// Card C-i is tied to issue i and holds one note with its queued edit, so a flush should post
// exactly 10,000 comments. The pointer lets the caller destroy the store at a moment of its
// choosing.
std::unique_ptr<SqliteStore> cards_with_notes() {
  auto store = std::make_unique<SqliteStore>(fresh_store());
  for (std::int64_t i = 1; i <= kFlushEdits; ++i) {
    db::sqlite::CardRow card;
    card.card_id = edit_entity(i);
    require(store->upsert_card(card), "upsert_card");
    require(store->set_card_issue_number(card.card_id, i), "set_card_issue_number");
    require(store->save_note_with_edit(card.card_id, {"2026-04-07", "shipped", std::nullopt}),
            "save_note_with_edit");
  }
  return store;
}

void github_flush_lib(benchmark::State& state) {
  Loopback& server = loopback();
  auto client = server.client();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = cards_with_notes();
    const std::size_t before = server.github.comment_count();
    state.ResumeTiming();
    // Building the flusher and registering its writer fall inside the timing, unlike in
    // flusher_lib.
    sync::PendingEditFlusher flusher(*store);
    flusher.register_writer("card", "SaveNote", sync::github::note_writer(*store, client));
    const auto report = flusher.run();
    state.PauseTiming();
    if (!twins_agree(state,
                     report && report->written == kFlushEdits &&
                         server.github.comment_count() - before == std::size_t(kFlushEdits),
                     "one comment per queued note")) {
      return;
    }
    // Destroyed while the clock is stopped; left to the end of the scope, the teardown would be
    // timed as part of the flush.
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFlushEdits);
}

// The same posts, bodies and client, without the store: the server's and the network's part.
void github_flush_requests(benchmark::State& state) {
  Loopback& server = loopback();
  auto client = server.client();
  for (auto _ : state) {
    const std::size_t before = server.github.comment_count();
    for (std::int64_t i = 1; i <= kFlushEdits; ++i) {
      // A failed post is not looked at here; it shows up as a missing comment in the count after
      // the loop.
      auto posted =
          client.create_comment(i, sync::github::comment_body("shipped", edit_entity(i), i));
      benchmark::DoNotOptimize(posted);
    }
    state.PauseTiming();
    if (!twins_agree(state, server.github.comment_count() - before == std::size_t(kFlushEdits),
                     "every request posted")) {
      return;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFlushEdits);
}

// One iteration already sends 10,000 requests, so the count is fixed at one and three repetitions
// supply the median. Real time is used because waiting for the server does not appear on this
// thread's CPU clock.
BENCHMARK(github_flush_lib)
    ->Name("github_flush_10000/lib")
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(github_flush_requests)
    ->Name("github_flush_10000/requests_only")
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace service::bench
