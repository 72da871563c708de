// service-sync's github group and status against a loopback GitHub: flushes of the built
// program killed at random moments (also between GitHub's write and the queue's removal) that
// still end with one comment per note, and the queue's state as `status` shows it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_github.hpp"
#include "service/db/sqlite.hpp"
#include "service/security/encrypted_file_store.hpp"
#include "service/sync/github_notes.hpp"
#include "sync_tool.hpp"

#ifndef SERVICE_SYNC_PROGRAM
#error "SERVICE_SYNC_PROGRAM must name the built service-sync"
#endif

// Drives the github and status commands in two ways: in process through sync_tool::run, which
// captures the status and both streams, and as a spawned child, which can be killed or given a
// device that refuses output. Each test gets a fresh folder with a store, a key and a secrets
// file, and a fake GitHub that expects the token kept there. Notes are queued through the
// fixture's own store_, a command working on the same file drains that queue, and the test then
// looks at the fake server, the printed text or the store. A test that compares raw file bytes has
// to close store_ first.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sq = service::db::sqlite;
namespace efs = service::security::encrypted_file_store;
using testing::HasSubstr;
using namespace std::chrono_literals;

// Kept in the secrets file and expected by the fake server, so the two have to agree for a flush
// to be let in.
constexpr const char* kToken = "ghp_tool-test-token";

// A store file with cards C-1 .. C-10 on issues 1 .. 10, a secrets file holding the token, and
// the loopback GitHub; the system's secret store is kept out of reach so that the file serves.
class GitHubGroup : public ::testing::Test {
 protected:
  // Builds things in the order they depend on each other: the key before the secrets file it
  // opens, a card before its issue number, the issues before the server starts. A failed ASSERT
  // leaves SetUp at once, and GoogleTest then skips the test body.
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/service-test-bus", 1);
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/service-sync-github-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ASSERT_TRUE(efs::create_key_file(folder_ / "key"));
    {
      // The enclosing block closes the secrets file before a command opens it.
      auto secrets = efs::EncryptedFileStore::create(folder_ / "secrets",
                                                     efs::KeySource::key_file(folder_ / "key"));
      ASSERT_TRUE(secrets);
      ASSERT_TRUE(secrets->set("wincred:github/oauth", kToken));
    }
    auto store = sq::open_file(store_path());
    ASSERT_TRUE(store);
    // Card C-i goes with issue i, which lets a test step from a card to its issue and back by
    // number alone.
    for (int i = 1; i <= 10; ++i) {
      sq::CardRow card;
      card.card_id = "C-" + std::to_string(i);
      ASSERT_TRUE(store->upsert_card(card));
      ASSERT_TRUE(store->set_card_issue_number(card.card_id, i));
      github_.add_issue(i);
    }
    // Kept in an optional so that a test or TearDown can close the store at a moment of its
    // choosing.
    store_.emplace(std::move(*store));
    github_.start();
  }
  // Closes the store before its files are deleted. The error_code overload keeps a failed removal
  // from throwing out of the teardown.
  void TearDown() override {
    store_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path store_path() const { return folder_ / "store.db"; }

  // Arguments for one github command against the fake server, with its CA file and the fixture's
  // secrets. The options come last, so a caller can simply append another, such as --json.
  std::vector<std::string> remote(std::string command) const {
    return {"github",
            std::move(command),
            store_path().string(),
            "--repo",
            "octo/repo",
            "--api-base",
            github_.base_url(),
            "--ca-file",
            github_.ca_file().string(),
            "--secrets",
            (folder_ / "secrets").string(),
            "--key-file",
            (folder_ / "key").string()};
  }

  // What one in-process run gave back. The streams stay apart because error text is expected on
  // err, while the JSON form of an error is expected on out.
  struct Ran {
    int status = -1;
    std::string out;
    std::string err;
  };

  // Calls the tool inside the test process, so environment variables a test sets with setenv reach
  // it directly.
  static Ran run(std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = sync_tool::run(args, out, err);
    return {status, out.str(), err.str()};
  }

  // The built program, in a process of its own, with its output in the folder (its standard
  // output in `stdout_path` instead, where one is given).
  pid_t spawn(std::vector<std::string> args, const char* stdout_path = nullptr) const {
    // The path doubles as argv[0], which posix_spawn below also takes as the program to start.
    args.insert(args.begin(), SERVICE_SYNC_PROGRAM);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here on. It was taken by
    // value, which makes these writable copies of the function's own; the null pointer after them
    // ends the list.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (folder_ / "child.out").string();
    if (stdout_path != nullptr) {
      // No O_CREAT here: the path must name something that exists, such as a device, or the spawn
      // fails.
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path, O_WRONLY, 0);
    } else {
      // Standard output and standard error open the same file separately. O_APPEND makes each
      // write land at the end, so neither overwrites the other and the output of earlier children
      // stays.
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno, and does not search PATH.
    // Passing environ hands the child the bus address set in SetUp.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " SERVICE_SYNC_PROGRAM);
    // The caller has to pass this to wait_for, or the ended child stays behind as a zombie.
    return pid;
  }

  // Reaps the child and folds both kinds of ending into one number: an exit code as it is, a
  // signal as 128 plus its number, so SIGKILL gives 128 + 9 = 137.
  static int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Saves a note together with its queued edit and returns the note's id, which later turns up in
  // the mark of the GitHub comment. It throws because ASSERT macros work only in functions that
  // return void.
  std::int64_t save(int card, const std::string& content) {
    auto saved = store_->save_note_with_edit("C-" + std::to_string(card),
                                             {"2026-04-07", content, std::nullopt});
    if (!saved) throw std::runtime_error("save failed");
    return *saved;
  }

  fs::path folder_;
  // Owner, repository and token must match what remote() passes and what SetUp stores.
  service::test::FakeGitHub github_{"octo", "repo", kToken};
  // Empty until SetUp has filled it. Unless a test resets it, it stays open while a command uses
  // its own connection to the same file.
  std::optional<sq::SqliteStore> store_;
};

// Thirty flushes are started and killed, then one runs to its end. Every third kill comes at a
// known point, after GitHub stored a comment and before the program heard of it; a later flush
// must not post that note a second time. The other kills come after a random delay.
TEST_F(GitHubGroup, FlushesKilledAtAnyMomentStillLeaveOneCommentPerNoteAndAnEmptyQueue) {
  // A new seed on each run tries other delays; the trace prints it with a failure so that the same
  // delays can be drawn again.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::map<std::int64_t, std::string> notes;  // note id -> card id
  int next = 0;
  const auto add_notes = [&](int count) {
    for (int i = 0; i < count; ++i, ++next) {
      // `next` runs on across calls, so note texts stay distinct and the cards take turns: 0 goes
      // to C-1, 9 to C-10, 10 to C-1 again.
      const int card = 1 + next % 10;
      notes[save(card, "note " + std::to_string(next))] = "C-" + std::to_string(card);
    }
  };
  // These 40 and 5 more in each of 30 rounds make 190 notes, 19 on each card.
  add_notes(40);
  int killed_mid_post = 0;
  for (int round = 0; round < 30; ++round) {
    // Added before the flush starts, so that this round has something to post; with an empty queue
    // the wait below would run to its deadline.
    add_notes(5);
    if (round % 3 == 0) {
      // Killed while GitHub holds its answer to a post it has stored: the comment exists, the
      // queue still has the edit.
      github_.hold_posts(true);
      // Read before the child starts, so that even a very quick first post counts as a change.
      const std::int64_t before = github_.posts_stored();
      const pid_t child = spawn(remote("flush"));
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      // The deadline ends the wait when a child fails before posting, instead of hanging the test.
      while (github_.posts_stored() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ::kill(child, SIGKILL);
      (void)wait_for(child);
      // Released after the child is dead: with the answer in hand, it could still have removed the
      // edit from the queue.
      github_.release();
      killed_mid_post += github_.posts_stored() > before ? 1 : 0;
    } else {
      const pid_t child = spawn(remote("flush"));
      // The kill may come before the work, within it or after it. A child that has already ended
      // keeps its pid until wait_for reaps it, so the signal cannot reach an unrelated process.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
      ::kill(child, SIGKILL);
      (void)wait_for(child);
    }
  }
  // Rounds 0, 3, 6 and so on up to 27 are ten. Fewer means that a flush stored no post before its
  // deadline, and the case this test is about went untried.
  EXPECT_EQ(killed_mid_post, 10);

  const pid_t last = spawn(remote("flush"));
  // This flush must clear whatever the killed ones left. A failure prints the output of all the
  // children so far, since they append to one file.
  EXPECT_EQ(wait_for(last), 0) << std::ifstream(folder_ / "child.out").rdbuf();

  std::map<std::int64_t, int> comments_per_note;
  std::size_t comments = 0;
  for (int issue = 1; issue <= 10; ++issue) {
    for (const service::test::FakeComment& comment : github_.comments(issue)) {
      ++comments;
      const auto split = service::sync::github::split_comment_body(comment.body);
      // The test adds no comment by hand, so each one on the server must carry a mark that leads
      // back to its note.
      ASSERT_TRUE(split.mark) << comment.body;
      EXPECT_EQ(split.mark->card_id, "C-" + std::to_string(issue));
      ++comments_per_note[split.mark->note_id];
    }
  }
  // Equal totals alone would let one note with two comments hide another with none; the loop below
  // tells these apart.
  EXPECT_EQ(comments, notes.size());
  for (const auto& [note, card] : notes) {
    // operator[] gives 0 for a note that has no comment, which fails the comparison with the note
    // named.
    EXPECT_EQ(comments_per_note[note], 1) << "note " << note << " of " << card;
  }
  const auto queue = store_->read_pending_edit_queue();
  ASSERT_TRUE(queue);
  EXPECT_TRUE(queue->empty());
}

TEST_F(GitHubGroup, StatusShowsActiveAndDormantEditsWithTheirReasons) {
  // Unlike the ten cards of SetUp, this one gets no issue number, so its edit has nowhere to go.
  sq::CardRow bare;
  bare.card_id = "C-NO-ISSUE";
  ASSERT_TRUE(store_->upsert_card(bare));
  ASSERT_TRUE(store_->save_note_with_edit("C-NO-ISSUE", {"2026-04-07", "x", std::nullopt}));
  save(1, "unlucky");
  save(2, "fine");
  // C-1's post meets a secondary limit longer than a run waits: a passing failure.
  github_.script({"POST",
                  403,
                  {{"retry-after", "7200"}},
                  R"({"message":"You have exceeded a secondary rate limit"})"});

  // C-NO-ISSUE dormant at once, C-1's edit retried later, C-2's written.
  const Ran flushed = run(remote("flush"));
  // The run went through, yet edits are left over, and the exit status tells that apart from a
  // full success.
  EXPECT_EQ(flushed.status, sync_tool::kExitFound) << flushed.err;
  EXPECT_THAT(flushed.out, HasSubstr("wrote 1 edit; 1 to retry, 1 made dormant"));

  const Ran status = run({"status", store_path().string()});
  EXPECT_EQ(status.status, sync_tool::kExitFound);
  EXPECT_THAT(status.out, HasSubstr("1 active, 1 dormant\n"));
  // The count reads 15 after a single flush: it marks the edit as given up.
  EXPECT_THAT(status.out,
              HasSubstr("card C-NO-ISSUE SaveNote: dormant after 15 retries: card C-NO-ISSUE has "
                        "no GitHub issue number"));
  // The time depends on the clock, so the match stops after the first two digits of the year.
  EXPECT_THAT(status.out, HasSubstr("card C-1 SaveNote: active, 1 retries, next attempt 20"));
  EXPECT_THAT(status.out, HasSubstr("HTTP 403: rate limited for 7200 s more"));

  const Ran json = run({"status", store_path().string(), "--json"});
  const auto document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["active"], 1);
  EXPECT_EQ(document["dormant"], 1);
  ASSERT_EQ(document["edits"].size(), 2u);
  // C-NO-ISSUE was saved first and leads the list; C-2's edit was written and is gone.
  EXPECT_EQ(document["edits"][0]["state"], "dormant");
  EXPECT_EQ(document["edits"][0]["dormant_reason"], "card C-NO-ISSUE has no GitHub issue number");
  EXPECT_EQ(document["edits"][1]["state"], "active");
  EXPECT_TRUE(document["edits"][1]["next_attempt_at"].is_string());
}

TEST_F(GitHubGroup, PullNotesReadsCommentsBackAndSaysWhatItDid) {
  save(1, "ours");
  // Flushed first, so that the pull meets a comment which came from this store beside two that did
  // not.
  ASSERT_EQ(run(remote("flush")).status, sync_tool::kExitOk);
  github_.add_comment(1, "theirs", "octocat");
  github_.add_comment(3, "also theirs", "hubot");

  Ran pulled = run(remote("pull-notes"));
  EXPECT_EQ(pulled.status, sync_tool::kExitOk) << pulled.err;
  // The two comments added by hand become notes; the flushed one is matched to the note it came
  // from and adds none.
  EXPECT_EQ(pulled.out,
            "read 10 issues (0 unchanged): 2 new notes, 0 updated, 1 of ours matched\n");
  auto args = remote("pull-notes");
  args.push_back("--json");
  pulled = run(args);
  const auto document = nlohmann::json::parse(pulled.out);
  // Nothing new: the eight issues without comments answer 304 to their validator, the two
  // others give back only their newest comment, already known.
  EXPECT_EQ(document["added"], 0);
  EXPECT_EQ(document["updated"], 0);
  EXPECT_EQ(document["unchanged"], 8);
  // One for each issue that was read again, and 8 + 2 makes the ten. The comment on issue 3 came
  // from elsewhere but is a known note by now, so it counts as matched too.
  EXPECT_EQ(document["matched"], 2);
}

// Runs `sql` on the database file at `file` with a connection of SQLite's own, as another
// program would.
void run_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  const bool opened = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
  char* message = nullptr;
  // A failed open yields -1, which differs from SQLITE_OK and so reaches the throw below.
  const int done = opened ? sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) : -1;
  // Copied into a string first, because the next two calls free the text these pointers lead to.
  // When the open failed, exec left no message and sqlite3_errmsg supplies it.
  const std::string why = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  // sqlite3_open usually hands back a handle even when it fails, so the close belongs on both
  // paths.
  sqlite3_close(db);
  if (done != SQLITE_OK) throw std::runtime_error(sql + ": " + why);
}

// Reads without formatting, so whitespace is kept and two results compare byte for byte. A file
// that cannot be opened gives an empty string.
std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(GitHubGroup, FilesThatCannotBeReadAreReportedAsTheStoreToolReportsThem) {
  run_sql(folder_ / "other.db", "CREATE TABLE invoices (id INTEGER PRIMARY KEY);");
  // SQLite itself takes a zero-length file for a new database; the tool is expected to report it
  // instead.
  std::ofstream(folder_ / "empty.db").close();
  { const sq::SqliteStore copy = sq::open_file(folder_ / "divergent.db").value(); }
  // The store was closed by the block above. The altered checksum makes version 6, as the file
  // records it, disagree with the one the program knows.
  run_sql(folder_ / "divergent.db", "UPDATE schema_history SET checksum = '1' WHERE version = 6;");
  const struct {
    std::vector<std::string> command;
    fs::path file;
    // kExitFound goes with files that could be examined and were found wanting, kExitFailed with
    // paths that could not be opened as a database at all.
    int status;
    const char* kind;
  } cases[] = {
      {{"status"}, folder_ / "other.db", sync_tool::kExitFound, "NotAStoreFile"},
      {{"status"}, folder_ / "empty.db", sync_tool::kExitFound, "EmptyFile"},
      {{"status"}, folder_ / "divergent.db", sync_tool::kExitFound, "DivergentVersion"},
      {{"status"}, folder_ / "missing.db", sync_tool::kExitFailed, "SQLITE_CANTOPEN"},
      {{"status"}, folder_, sync_tool::kExitFailed, "IsADirectory"},
      {{"github", "flush"}, folder_ / "other.db", sync_tool::kExitFound, "NotAStoreFile"},
      {{"github", "pull-notes"}, folder_ / "empty.db", sync_tool::kExitFound, "EmptyFile"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.command;
    args.push_back(c.file.string());
    // Without --repo the command would stop at a usage error. No token is given either, so the
    // file has to be judged before the token is missed.
    if (args.front() == "github") args.insert(args.end(), {"--repo", "o/r"});
    const Ran text = run(args);
    EXPECT_EQ(text.status, c.status) << c.kind;
    EXPECT_THAT(text.err, HasSubstr("error: ")) << c.kind;
    // A person reads the message, not the library's values.
    EXPECT_THAT(text.err, ::testing::Not(HasSubstr("Error {"))) << c.kind;
    if (c.status == sync_tool::kExitFound) {
      EXPECT_THAT(text.err, HasSubstr("note: ")) << c.kind;
    }
    args.push_back("--json");
    const Ran json = run(args);
    EXPECT_EQ(json.status, c.status) << c.kind;
    EXPECT_EQ(nlohmann::json::parse(json.out).at("error").at("kind"), c.kind) << json.out;
  }
}

TEST_F(GitHubGroup, StatusLeavesTheFileAsItWas) {
  save(1, "queued");
  // Closing the last connection folds the write-ahead log into the database file and removes it,
  // so the copy below is complete and no -wal file exists beforehand.
  store_.reset();
  // Up to date, and one that an open would still bring up to date: a missing index, and a
  // journal in place of the write-ahead log.
  fs::copy_file(store_path(), folder_ / "stale.db");
  run_sql(folder_ / "stale.db", "DROP INDEX notes_by_card; PRAGMA journal_mode = DELETE;");
  for (const fs::path& file : {store_path(), folder_ / "stale.db"}) {
    const std::string before = bytes_of(file);
    const Ran shown = run({"status", file.string()});
    EXPECT_EQ(shown.status, sync_tool::kExitOk) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("1 active, 0 dormant")) << file;
    // Compared inside EXPECT_TRUE so that a failure does not print two whole binary files.
    EXPECT_TRUE(bytes_of(file) == before) << "status changed " << file;
    // An ordinary open of a database in write-ahead mode would leave this file beside it while in
    // use.
    EXPECT_FALSE(fs::exists(file.string() + "-wal")) << file;
  }
}

// A secrets file opened with a passphrase, given the two ways a script may give it: every
// command gets past the secrets to its own work.
TEST_F(GitHubGroup, EveryCommandOpensTheSecretsFileWithAPassphrase) {
  const fs::path secrets_file = folder_ / "pw.sec";
  {
    // The lowest Argon2 cost keeps the test quick, since the key is derived again by run after run
    // below.
    auto secrets = efs::EncryptedFileStore::create(
        secrets_file, efs::KeySource::passphrase("correct horse"),
        {.cost = efs::Argon2Cost::minimum(), .lock_timeout = std::chrono::milliseconds(1000)});
    ASSERT_TRUE(secrets);
    ASSERT_TRUE(secrets->set("wincred:github/oauth", kToken));
    ASSERT_TRUE(secrets->set("encfile:shopify/token", "shpat_test"));
    ASSERT_TRUE(secrets->set("encfile:shopify/client_secret", "shpss_test"));
  }
  const fs::path passphrase_file = folder_ / "passphrase";
  // The newline is not part of the passphrase; the runs that read this file succeed only if it is
  // dropped.
  std::ofstream(passphrase_file) << "correct horse\n";
  fs::permissions(passphrase_file, fs::perms::owner_read | fs::perms::owner_write);

  // With from_file false no option is added, and the passphrase has to come from the environment.
  const auto with_secrets = [&](std::vector<std::string> args, bool from_file) {
    args.insert(args.end(), {"--secrets", secrets_file.string()});
    if (from_file) args.insert(args.end(), {"--passphrase-file", passphrase_file.string()});
    return args;
  };
  // Like remote(), but without the key file, which cannot be combined with a passphrase file.
  const auto github = [&](const char* command) {
    return std::vector<std::string>{"github",           command,     store_path().string(),
                                    "--repo",           "octo/repo", "--api-base",
                                    github_.base_url(), "--ca-file", github_.ca_file().string()};
  };
  // Nothing exists at this path, so `shopify serve` ends with an error instead of serving on and
  // blocking the test.
  const std::string unopened = (folder_ / "missing.db").string();
  for (const bool from_file : {false, true}) {
    // The variable is removed for the second round, so that the file alone can supply the
    // passphrase.
    if (from_file) {
      ::unsetenv("SERVICE_SECRETS_PASSPHRASE");
    } else {
      ::setenv("SERVICE_SECRETS_PASSPHRASE", "correct horse", 1);
    }
    const Ran flushed = run(with_secrets(github("flush"), from_file));
    EXPECT_EQ(flushed.status, sync_tool::kExitOk) << from_file << flushed.err;
    const Ran read = run(with_secrets(github("pull-notes"), from_file));
    EXPECT_EQ(read.status, sync_tool::kExitOk) << from_file << read.err;
    // The shopify commands get as far as what comes after the secrets: the store file, the shop.
    const Ran served = run(with_secrets(
        {"shopify", "serve", unopened, "--shop", "example", "--listen", "127.0.0.1:0"}, from_file));
    EXPECT_EQ(served.status, sync_tool::kExitFailed) << from_file;
    EXPECT_THAT(served.err, HasSubstr("missing.db")) << from_file << served.err;
    const Ran pulled = run(with_secrets({"shopify", "pull", (folder_ / "pulled.db").string(),
                                         "--shop", "example", "--api-base", "https://127.0.0.1:1"},
                                        from_file));
    EXPECT_EQ(pulled.status, sync_tool::kExitFailed) << from_file;
    EXPECT_THAT(pulled.err, HasSubstr("127.0.0.1:1")) << from_file << pulled.err;
  }
  ::unsetenv("SERVICE_SECRETS_PASSPHRASE");
  std::vector<std::string> both = with_secrets(github("flush"), true);
  both.insert(both.end(), {"--key-file", (folder_ / "key").string()});
  const Ran refused = run(both);
  EXPECT_EQ(refused.status, sync_tool::kExitUsage);
  EXPECT_THAT(refused.err, HasSubstr("give one of --key-file and --passphrase-file"));
}

// Output that never reached its reader is a failure, not the report the command printed.
TEST_F(GitHubGroup, OutputThatCannotBeWrittenFailsTheRun) {
  // Linux's /dev/full opens normally but fails each write with ENOSPC; other systems may lack it.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--json", store_path().string()},
        std::vector<std::string>{"--help"}}) {
    // Needs a real process: run() writes to string streams, which would take the output.
    EXPECT_EQ(wait_for(spawn(args, "/dev/full")), sync_tool::kExitFailed) << args[0];
  }
}

TEST_F(GitHubGroup, RefusalsEndWithTheToolsExitStatuses) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"github", "flush", store_path().string()},
       sync_tool::kExitUsage,
       "--repo OWNER/NAME is required"},
      {{"github", "flush", store_path().string(), "--repo", "../x"},
       sync_tool::kExitUsage,
       "--repo '../x'"},
      {{"github", "flush", (folder_ / "missing.db").string(), "--repo", "o/r"},
       sync_tool::kExitFailed,
       "error: "},
      // The secrets file is not given and the system's store is out of reach: no token.
      {{"github", "flush", store_path().string(), "--repo", "o/r", "--api-base",
        github_.base_url()},
       sync_tool::kExitFailed,
       "no GitHub token"},
      {{"status"}, sync_tool::kExitUsage, "error: "},
  };
  for (const auto& [args, status, message] : cases) {
    const Ran refused = run(args);
    EXPECT_EQ(refused.status, status) << args.back();
    EXPECT_THAT(refused.err, HasSubstr(message)) << args.back();
  }
  // A refused token stops the run: nothing is charged.
  save(1, "a");
  github_.script({"", 401, {}, R"({"message":"Bad credentials"})"});
  const Ran stopped = run(remote("flush"));
  EXPECT_EQ(stopped.status, sync_tool::kExitFailed);
  EXPECT_THAT(stopped.err, HasSubstr("HTTP 401"));
  EXPECT_THAT(stopped.err, ::testing::Not(HasSubstr(kToken)));
  // A rejected token is a fault of the run, not of the edit. The 403 in the status test cost its
  // edit a retry; here the count must stay at 0, or repeated runs with a bad token would wear the
  // edit out.
  EXPECT_THAT(run({"status", store_path().string()}).out, HasSubstr("active, 0 retries"));
}

}  // namespace
