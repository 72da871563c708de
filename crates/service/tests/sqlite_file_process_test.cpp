// File stores shared by processes: a writer killed at any moment loses nothing it acknowledged
// and leaves nothing half written, processes that open one file at once all succeed, a writer
// kept waiting gets the busy error with nothing done, and a copy killed midway leaves nothing
// under its destination's name. SERVICE_TEST_SEED=<number> replays the crash test's kill moments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "db/sqlite/migrations.hpp"
#include "sqlite_test_support.hpp"

namespace service::db::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::test_process::spawn;
using service::test_process::wait_for;
using testing::open_file_store;
using testing::query_int;
using testing::query_text;
using testing::TempDirectory;

// Runs several processes against the same store file and checks from the parent what is left in
// it. Pipes order the events: children report finished writes or a lock they hold, and the parent
// sends signals to start or let go. Each side closes the end it does not use, because a reader
// sees the end of the stream only when the last write end is closed. Children answer with exit
// codes, while the parent reopens the file and compares each card with what numbered_card builds
// from its id.
struct Pipe {
  Pipe() {
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
  }
  // A copy would own the same two descriptors, and the second destructor would close numbers that
  // may by then belong to another file.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // Closes only what is still open: the close functions set an end to -1, so calling them earlier
  // or twice does no harm.
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (ends[0] >= 0) close(ends[0]);
    ends[0] = -1;
  }
  void close_write() {
    if (ends[1] >= 0) close(ends[1]);
    ends[1] = -1;
  }
  void send(std::string_view text) const {
    // A pipe may take only part of the text in one call, so the rest is sent again until nothing
    // is left.
    while (!text.empty()) {
      const ssize_t sent = write(ends[1], text.data(), text.size());
      if (sent <= 0) throw std::runtime_error("write to pipe failed");
      text.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  // One byte, waiting as long as it takes; false at the end of the stream.
  bool receive_byte() const {
    char byte = 0;
    return read(ends[0], &byte, 1) == 1;
  }
  int ends[2] = {-1, -1};
};

// The card that a writer writes as its `index`th: its content follows from its id, so a reader
// can tell a whole card from a half-written one.
CardRow numbered_card(std::string card_id) {
  CardRow card;
  card.recipient_name = "Recipient of " + card_id;
  card.email = card_id + "@example.com";
  card.shipment_status = "Preparing";
  card.product_names = {"Headset " + card_id, "Controller " + card_id, "Cable"};
  // Listed newest first, as a read returns them; the writer writes them oldest first.
  card.notes = {{"2026-01-02", "shipped " + card_id, std::nullopt},
                {"2026-01-01", "ordered " + card_id, std::nullopt}};
  // Moved last, since the lines above still build their texts from the id.
  card.card_id = std::move(card_id);
  return card;
}

// Turns the order of a read into the order of a write: "shipped", "ordered" becomes "ordered",
// "shipped". Reading the card back then gives numbered_card again, which the tests compare with.
CardRow as_written(CardRow card) {
  std::reverse(card.notes.begin(), card.notes.end());
  return card;
}

// The foreign key check yields one row for each violation, hence 0. Twelve history rows mean that
// no migration is missing and none was recorded twice.
void expect_sound(const SqliteStore& store) {
  EXPECT_EQ(query_text(store, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM schema_history"), 12);
}

TEST(FileStoreCrash, AKilledWriterLosesNothingItAcknowledgedAndHalfWritesNothing) {
  TempDirectory folder;
  const fs::path file = folder / "store.db";
  const unsigned seed = testing::test_seed();
  std::mt19937 random(seed);
  // A short delay can hit the child while it is still opening the file, a longer one in the middle
  // of its writes.
  std::uniform_int_distribution<int> moment_ms(0, 200);
  // Kept across the rounds, so each one also checks that the cards of earlier rounds outlived the
  // latest kill.
  std::set<std::string> acknowledged;
  int rounds_with_writes = 0;
  constexpr int rounds = 60;

  for (int round = 0; round < rounds; ++round) {
    Pipe acks;
    const pid_t child = spawn([&] {
      acks.close_read();
      auto store = open_file(file);
      // The child's loop has no normal end. A code of 2 or 3 therefore marks a failed open or
      // write, and the parent accepts nothing but death by the signal.
      if (!store) return 2;
      for (int index = 0;; ++index) {
        // The round is part of the id, as in "r3-17", so writers of different rounds never touch
        // the same card.
        const std::string id = "r" + std::to_string(round) + "-" + std::to_string(index);
        if (!store->upsert_card(as_written(numbered_card(id)))) return 3;
        // Sent only after upsert_card has reported success. The test rests on this order: an id in
        // the pipe is a promise that the card is stored.
        acks.send(id + "\n");
      }
    });
    // Without this the parent would hold a write end itself, and the read loop below would wait
    // forever once the child is dead.
    acks.close_write();
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    kill(child, SIGKILL);
    // Every id that reached the pipe was acknowledged before the kill, read or not.
    std::string received;
    char buffer[4096];
    for (ssize_t got; (got = read(acks.ends[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
    ASSERT_EQ(wait_for(child), 128 + SIGKILL) << "the writer ended on its own; seed " << seed;
    std::size_t start = 0;
    bool wrote = false;
    // Only ids that end in a newline count. From "r3-0\nr3-1\nr3" the first two are taken and the
    // cut-off rest is dropped.
    for (std::size_t end; (end = received.find('\n', start)) != std::string::npos;
         start = end + 1) {
      acknowledged.insert(received.substr(start, end - start));
      wrote = true;
    }
    rounds_with_writes += wrote ? 1 : 0;

    auto store = open_file(file);
    ASSERT_TRUE(store) << store.error() << "; round " << round << ", seed " << seed;
    expect_sound(*store);
    auto cards = store->read_all_cards();
    ASSERT_TRUE(cards) << cards.error();
    std::set<std::string> present;
    for (const CardRow& card : *cards) {
      ASSERT_EQ(card, numbered_card(card.card_id)) << "half written; seed " << seed;
      present.insert(card.card_id);
    }
    // Checked in this direction only. A card may be present without its acknowledgement when the
    // kill fell between the write and the send.
    for (const std::string& id : acknowledged) {
      ASSERT_TRUE(present.contains(id)) << id << " was acknowledged and lost; seed " << seed;
    }
    if (round == rounds - 1) {
      std::cout << "[ figures  ] " << rounds << " kills (" << rounds_with_writes
                << " after at least one acknowledged write), " << acknowledged.size()
                << " acknowledged writes, 0 lost, " << present.size() - acknowledged.size()
                << " written but killed before the acknowledgement; seed " << seed << "\n";
    }
  }
}

// A file at version 9, as an older release left it.
void make_old_file(const fs::path& file) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  detail::ConnectionHandle connection(raw);
  const auto& migrations = *detail::embedded_migrations();
  // Only the first nine migrations run, so whoever opens the file next has the remaining three to
  // apply.
  ASSERT_TRUE(detail::run_migrations(*connection, std::span(migrations).first(9)));
}

// Starts `count` children that each wait for the same starting signal and then run `body`.
std::vector<pid_t> start_together(int count, const std::function<int(int)>& body) {
  Pipe start;
  std::vector<pid_t> children;
  for (int child = 0; child < count; ++child) {
    children.push_back(spawn([&, child] {
      // The child gives up its copy of the write end, so receive_byte also returns if the parent
      // goes away without sending.
      start.close_write();
      start.receive_byte();
      return body(child);
    }));
  }
  start.close_read();
  // One byte for each child, as each takes exactly one. They are sent after the last spawn, so the
  // children are released together rather than as they come up.
  start.send(std::string(static_cast<std::size_t>(count), 'g'));
  return children;
}

TEST(FileStoreProcesses, OpenAtTheSameMomentAndWriteSideBySide) {
  TempDirectory folder;
  for (int repetition = 0; repetition < 20; ++repetition) {
    const fs::path file = folder / ("store-" + std::to_string(repetition) + ".db");
    // Even repetitions let the two processes race to create the file, odd ones to upgrade it from
    // version 9.
    const bool old = repetition % 2 == 1;
    if (old) make_old_file(file);
    auto children = start_together(2, [&](int) {
      auto store = open_file(file);
      if (!store) std::cerr << store.error() << "\n";
      return store ? 0 : 1;
    });
    for (const pid_t child : children) {
      ASSERT_EQ(wait_for(child), 0) << "repetition " << repetition << (old ? " (old file)" : "");
    }
    auto store = open_file_store(file);
    // With both counts at 12, the distinct one shows that no version is missing and the plain one
    // that the racing processes recorded none twice.
    EXPECT_EQ(query_int(store, "SELECT COUNT(DISTINCT version) FROM schema_history"), 12);
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM schema_history"), 12);
  }

  const fs::path file = folder / "store-0.db";
  constexpr int per_process = 2000;
  auto writers = start_together(2, [&](int child) {
    auto store = open_file(file);
    if (!store) return 1;
    for (int index = 0; index < per_process; ++index) {
      // Child 0 writes a0 to a1999 and child 1 writes b0 to b1999. The ids do not overlap, so 4000
      // cards must be there at the end.
      const std::string id = std::string(1, static_cast<char>('a' + child)) + std::to_string(index);
      if (auto written = store->upsert_card(as_written(numbered_card(id))); !written) {
        std::cerr << written.error() << "\n";
        return 2;
      }
    }
    return 0;
  });
  for (const pid_t writer : writers) ASSERT_EQ(wait_for(writer), 0);
  auto store = open_file_store(file);
  expect_sound(store);
  auto cards = store.read_all_cards();
  ASSERT_TRUE(cards) << cards.error();
  ASSERT_EQ(cards->size(), std::size_t{2 * per_process});
  for (const CardRow& card : *cards) ASSERT_EQ(card, numbered_card(card.card_id));
}

TEST(FileStoreProcesses, AWriterKeptWaitingPastItsTimeOutGetsTheBusyErrorWithNothingDone) {
  TempDirectory folder;
  const fs::path file = folder / "store.db";
  // A short time-out for this store, so that the four refused writes below take little time.
  auto store = open_file_store(file, {.busy_timeout = 200ms});
  ASSERT_TRUE(store.upsert_card(as_written(numbered_card("before"))));

  Pipe locked;
  Pipe release;
  const pid_t holder = spawn([&] {
    locked.close_read();
    release.close_write();
    auto other = open_file(file);
    if (!other) return 1;
    // BEGIN IMMEDIATE takes the write lock at once. The transaction stays open after the callback
    // returns, and so the lock is held until the process ends.
    other->with_connection(
        [](sqlite3& connection) { testing::exec(connection, "BEGIN IMMEDIATE"); });
    locked.send("l");
    // Also returns when the parent leaves the test early, because its end of the pipe is then
    // closed. The child does not linger with the lock.
    release.receive_byte();
    return 0;
  });
  locked.close_write();
  release.close_read();
  // False if the child ended before sending, which the parent notices because it has closed its
  // own write end.
  ASSERT_TRUE(locked.receive_byte()) << "the other process did not take the lock";

  CardRow changed = numbered_card("before");
  changed.product_names = {"only one"};
  // A new card, a change to a stored one, an edit and an update of a unit that does not exist:
  // each must report the lock, the last one too.
  const std::vector<std::function<std::expected<void, StoreError>()>> writes = {
      [&] { return store.upsert_card(as_written(numbered_card("during"))); },
      [&] { return store.upsert_card(changed); },
      [&] { return store.queue_pending_edit("card", "before", "SaveNote", "{}"); },
      [&] { return store.set_unit_issue_number("none", 1); },
  };
  for (const auto& write : writes) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = write();
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().primary_code(), SQLITE_BUSY) << result.error();
    // The failure came from the time-out, not from a refusal at once.
    EXPECT_GE(waited, 200ms);
    // A loose upper bound that allows for a slow machine but still catches a wait that does not
    // end with the time-out.
    EXPECT_LT(waited, 10s);
  }
  EXPECT_TRUE(testing::in_autocommit(store));
  release.send("r");
  ASSERT_EQ(wait_for(holder), 0);

  // Neither "during" nor the changed product name got in: the only card is the one written before
  // the lock, in its first form.
  EXPECT_EQ(*store.read_all_cards(), std::vector{numbered_card("before")});
  EXPECT_EQ(store.count_active_pending_edits(), 0);
  EXPECT_TRUE(store.upsert_card(as_written(numbered_card("after"))));
}

// padded_id(7) is "w000007", so the order of the texts is that of the numbers. This holds for n
// from 0 to 999999, as the id has room for six digits.
std::string padded_id(int n) {
  std::string digits = std::to_string(n);
  return "w" + std::string(6 - digits.size(), '0') + digits;
}

// Acknowledgements, one line each, read as they come: waits at most `limit` for the total to
// reach `count`, and gives the total seen.
std::size_t wait_for_acks(const Pipe& acks, std::size_t count, std::chrono::milliseconds limit,
                          std::size_t seen) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (seen < count) {
    // Computed anew on each pass, so `limit` covers the whole wait and not each single read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{acks.ends[0], POLLIN, 0};
    // A time-out and an error both end the wait early with the total so far, so the caller has to
    // check whether that is enough.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t got = read(acks.ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    // One read can bring many lines at once, so the total may end up above `count`.
    seen += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n'));
  }
  return seen;
}

// The writer is another process, with its own connection and lock: its commits run while a copy
// is being taken, and every copy must still be one committed state, all the cards acknowledged
// before the copy began included.
TEST(FileStoreProcesses, CopiesAreConsistentWhileAnotherProcessWrites) {
  TempDirectory folder;
  const fs::path file = folder / "store.db";
  auto store = open_file_store(file);
  Pipe acks;
  const pid_t writer = spawn([&] {
    acks.close_read();
    auto own = open_file(file);
    if (!own) return 2;
    for (int n = 0;; ++n) {
      if (!own->upsert_card(as_written(numbered_card(padded_id(n))))) return 3;
      acks.send("\n");
    }
  });
  acks.close_write();
  std::vector<std::pair<fs::path, std::size_t>> copies;  // with the cards acknowledged before
  std::size_t seen = 0;
  for (int i = 0; i < 6; ++i) {
    // Waits for at least 30 more cards before each copy, which over six copies gives the 180
    // demanded below and keeps the writer busy in between.
    seen = wait_for_acks(acks, seen + 30, 30s, seen);
    const fs::path copy = folder / ("copy-" + std::to_string(i) + ".db");
    // Takes turns between the two ways to copy: through the open store, and from the file's path
    // alone.
    if (i % 2 == 0) {
      const auto copied = store.backup_to(copy);
      EXPECT_TRUE(copied) << copied.error();
    } else {
      const auto copied = backup_file(file, copy);
      EXPECT_TRUE(copied) << copied.error();
    }
    // `seen` was read before the copy began, so it is a lower bound: the writer may have committed
    // more cards by the time the copy was made.
    copies.emplace_back(copy, seen);
  }
  kill(writer, SIGKILL);
  ASSERT_EQ(wait_for(writer), 128 + SIGKILL) << "the writer stopped on its own";
  ASSERT_GE(seen, 180u) << "the writer was too slow to overlap the copies";

  std::size_t previous = 0;
  for (const auto& [copy, acknowledged] : copies) {
    auto reopened = open_file_store(copy);
    expect_sound(reopened);
    auto cards = reopened.read_all_cards();
    ASSERT_TRUE(cards) << cards.error();
    EXPECT_GE(cards->size(), acknowledged) << copy;
    EXPECT_GE(cards->size(), previous) << copy;
    previous = cards->size();
    // The writer stores its ids in sequence, so a committed state is the cards 0 to k-1 without a
    // gap. The card at place n must therefore be number n.
    for (std::size_t n = 0; n < cards->size(); ++n) {
      ASSERT_EQ((*cards)[n], numbered_card(padded_id(static_cast<int>(n)))) << copy;
    }
  }
}

TEST(FileStoreProcesses, ACopyKilledMidwayLeavesNothingUnderItsDestination) {
  TempDirectory folder;
  const fs::path file = folder / "store.db";
  {
    // The 2000 notes hold 12,000 hex digits each, which makes up the size named below. The block
    // closes this store before the first copier opens the file.
    auto store = open_file_store(file);
    // Large enough that the copy takes a while: about 24 MB.
    testing::exec(store,
                  "BEGIN;"
                  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
                  "INSERT INTO cards (card_id) SELECT 'c' || i FROM n;"
                  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
                  "INSERT INTO notes (card_id, note_date, content) "
                  "SELECT 'c' || i, '2026-01-01', hex(zeroblob(6000)) || i FROM n;");
    testing::exec(store, "COMMIT");
  }
  const fs::path copy = folder / "copy.db";
  int killed_midway = 0;
  for (int round = 0; round < 5; ++round) {
    const pid_t child = spawn([&] {
      auto store = open_file(file);
      return store && store->backup_to(copy) ? 0 : 1;
    });
    // Wait for the temporary file to grow, then kill the copier while it is still there.
    bool temporary_seen = false;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !temporary_seen && std::chrono::steady_clock::now() < deadline;) {
      for (const auto& entry : fs::directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        // The copier may rename or remove the file between the listing and the size query. With an
        // error code the query does not throw in that case.
        std::error_code ignored;
        if (name.find(".backup-") != std::string::npos && name.ends_with(".tmp") &&
            entry.file_size(ignored) > 0) {
          temporary_seen = true;
        }
      }
      if (!temporary_seen) std::this_thread::sleep_for(1ms);
    }
    // The child has not been waited for yet, so its process id is still reserved and the signal
    // cannot reach another process, even if the copy is done.
    kill(child, SIGKILL);
    const int status = wait_for(child);
    if (status == 0) {
      // The copy finished first: then it is whole.
      EXPECT_EQ(query_int(open_file_store(copy), "SELECT COUNT(*) FROM notes"), 2000);
      // Cleared for the next round, whose check that no destination exists would otherwise find
      // this copy.
      fs::remove(copy);
      continue;
    }
    ASSERT_EQ(status, 128 + SIGKILL);
    ++killed_midway;
    EXPECT_FALSE(fs::exists(copy)) << "a partial copy under the destination's name";
  }
  // If each copy had finished before its kill, the rounds would have shown nothing about a partial
  // copy.
  EXPECT_GT(killed_midway, 0) << "no copy was killed midway";
}

// A file system mounted read-only, in a mount namespace of the child's own so that the mount
// never shows on the machine. Mounting takes root (CI runs so); elsewhere the test is skipped.
TEST(ReadOnlyFileSystem, EveryFailureSaysThatTheFileSystemIsReadOnly) {
  TempDirectory folder;
  const fs::path volume = folder / "volume";
  const fs::path messages = folder / "messages.txt";
  fs::create_directory(volume);
  // Differs from the codes 1 to 4 that the child uses for real failures, so the parent can tell a
  // missing right from a broken test.
  constexpr int cannot_mount = 77;
  const pid_t child = spawn([&] {
    // The order matters: first a mount namespace of its own, then its mounts made private so that
    // nothing spreads back, and only then the new file system.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=4m") != 0) {
      return cannot_mount;
    }
    {
      // This block closes the store before the remount, since Linux refuses to turn a file system
      // read-only while a file on it is open for writing.
      CardRow card;
      card.card_id = "card-1";
      auto store = open_file(volume / "store.db");
      if (!store || !store->upsert_card(card)) return 1;
    }
    if (mount("tmpfs", volume.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 2;
    // Lies beside the volume and not on it, so it can still be written after the remount and read
    // by the parent.
    std::ofstream out(messages);
    const auto report = [&](std::string_view call, const auto& result) {
      out << call << ": " << (result ? std::string("succeeded") : result.error().message()) << '\n';
    };
    report("open_file existing", open_file(volume / "store.db"));
    report("open_file new", open_file(volume / "new.db"));
    report("inspect_file", inspect_file(volume / "store.db"));
    report("check_file", check_file(volume / "store.db"));
    // The source is in memory, so the read-only destination is the only place where this backup
    // can meet the file system.
    auto memory = open_in_memory();
    if (!memory) return 3;
    report("backup_to", memory->backup_to(volume / "copy.db"));
    return out.good() ? 0 : 4;
  });
  const int status = wait_for(child);
  if (status == cannot_mount) GTEST_SKIP() << "no right to mount a file system here";
  ASSERT_EQ(status, 0);
  std::ifstream in(messages);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line for each report call. A call that was skipped or a message with a line break in it
  // would change the number.
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) {
    // A call that went through fails here as well, because its line says "succeeded" instead.
    EXPECT_NE(line.find("Read-only file system"), std::string::npos) << line;
    EXPECT_EQ(line.find("No such file"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace service::db::sqlite
