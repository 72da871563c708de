// service-sync's command line: groups, help and usage errors, and `shopify pull` against a fake
// shop on a loopback HTTPS server, with its secrets in a real secrets file, into real store files.
#include "sync_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_shop.hpp"
#include "https_test_server.hpp"
#include "import_orders.hpp"
#include "service/db/sqlite.hpp"
#include "service/security/encrypted_file_store.hpp"
#include "sqlite_test_support.hpp"

// Checks the tool from outside, by its exit status, its two output streams and the cards left in
// the store. Most tests call it in-process through `run`; the kill test spawns the built program
// instead, so that a signal ends the child and not the test. The fixture ties a fake shop, its
// HTTPS server and a temporary folder together, and `pull_args` points a pull at them. Expected
// cards come by a second route, an import of the same shop's bulk file, and both sides are
// compared as maps read by `cards_of`.
extern char** environ;

namespace {

namespace sq = service::db::sqlite;
namespace efs = service::security::encrypted_file_store;
using service::test::BulkLayout;
using service::test::FakeShop;
using service::test::HttpsTestServer;
using testing::HasSubstr;
using testing::Not;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

Ran run(std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = sync_tool::run(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(SyncToolCommandLine, NamesItsGroupsAndRefusesWhatItDoesNotKnow) {
  const Ran help = run({"--help"});
  EXPECT_EQ(help.status, sync_tool::kExitOk);
  // The spaces on both sides tie the match to the layout of a help listing, so the word elsewhere
  // in the help does not satisfy it.
  EXPECT_THAT(help.out, HasSubstr("  shopify  "));
  EXPECT_THAT(run({"shopify", "--help"}).out, HasSubstr("  pull FILE "));

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each message is matched as a substring of the error stream. The `pull` entry without operands
  // pins only the "error: " prefix and the usage status, leaving the rest of the wording free.
  for (const Case& c : std::vector<Case>{{{}, "error: no group given"},
                                         {{"gitlab"}, "error: unknown group 'gitlab'"},
                                         {{"shopify"}, "error: no command given"},
                                         {{"shopify", "push"}, "error: unknown command 'push'"},
                                         {{"shopify", "pull"}, "error: "},
                                         {{"shopify", "pull", "s.db"}, "pull needs --shop NAME"},
                                         {{"shopify", "pull", "s.db", "--shop"}, "needs a NAME"}}) {
    const Ran refused = run(c.args);
    EXPECT_EQ(refused.status, sync_tool::kExitUsage) << c.message;
    EXPECT_THAT(refused.err, HasSubstr(c.message));
  }
}

// Keyed by card id, so two stores compare equal whatever order their rows are read in.
std::map<std::string, sq::CardRow> cards_of(const std::filesystem::path& file) {
  const sq::SqliteStore store = sq::testing::value_or_throw(sq::open_file(file), "open_file");
  std::map<std::string, sq::CardRow> cards;
  auto all = sq::testing::value_or_throw(store.read_all_cards(), "read_all_cards");
  // The subscript copies the id into the map before the assignment moves the card, so the key is
  // intact.
  for (sq::CardRow& card : all) cards[card.card_id] = std::move(card);
  return cards;
}

class ShopifyPullTest : public testing::Test {
 protected:
  ShopifyPullTest() : shop(server) {}

  // The order matters: the key file must exist before the secrets file that is encrypted with it,
  // and the shop is set up before the server starts. The environment variable is set in this
  // process, so in-process runs and spawned children both see it.
  void SetUp() override {
    // The system's secret store is out of reach, so the secrets file answers.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/service-test-bus", 1);
    ASSERT_TRUE(efs::create_key_file(key_file()));
    auto secrets =
        efs::EncryptedFileStore::create(secrets_file(), efs::KeySource::key_file(key_file()));
    ASSERT_TRUE(secrets) << secrets.error();
    ASSERT_TRUE(secrets->set("encfile:shopify/token", "shpat_static"));
    // Must be the layout that `imported_cards` passes to `bulk_file`, since both sides are meant
    // to read the same file.
    shop.set_bulk_layout(BulkLayout::Ungrouped);
    shop.set_bulk_life({"COMPLETED"});
    server.start();
  }

  std::filesystem::path key_file() const { return folder / "secrets.key"; }
  std::filesystem::path secrets_file() const { return folder / "secrets.sfile"; }
  std::string store_file(const std::string& name = "store.db") const {
    return (folder / name).string();
  }

  // Tests patch this list by position: 4 is the shop name, 6 the API base, 8 the CA file, 10 the
  // secrets file, and cutting it to 9 entries drops both secrets options. Keep those places when
  // adding an option; `extra` goes at the end and shifts none of them.
  std::vector<std::string> pull_args(const std::string& store,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"shopify",
                                  "pull",
                                  store,
                                  "--shop",
                                  "test-shop",
                                  "--api-base",
                                  server.base_url(),
                                  "--ca-file",
                                  server.ca_file().string(),
                                  "--secrets",
                                  secrets_file().string(),
                                  "--key-file",
                                  key_file().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // What `service-store import-orders` makes of the shop's bulk file in a new store.
  std::map<std::string, sq::CardRow> imported_cards(const std::string& name) {
    // `name` must be new within the test. "store" would name the default store file, and a pull
    // would then be compared with itself.
    const std::string orders = (folder / (name + ".jsonl")).string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the import reads it.
    std::ofstream(orders, std::ios::binary)
        << service::test::bulk_file(shop.orders(), BulkLayout::Ungrouped);
    const std::string store = store_file(name + ".db");
    static_cast<void>(sq::testing::value_or_throw(sq::open_file(store), "open_file"));
    std::ostringstream out;
    std::ostringstream err;
    // An ASSERT cannot be used in a function that returns a value, so a failed import is recorded
    // and the comparison still runs.
    EXPECT_EQ(
        store_tool::import_orders({store, orders, false, false, false, std::nullopt}, out, err), 0)
        << err.str();
    return cards_of(store);
  }

  // Members are built in this order, and `shop` is constructed from `server`, so `server` has to
  // stay above it.
  HttpsTestServer server;
  FakeShop shop;
  sq::testing::TempDirectory folder;
};

TEST_F(ShopifyPullTest, AFullPullGivesTheCardsAnImportOfTheSameFileGivesThenPullsWhatChanged) {
  shop.set_orders(service::test::make_orders(10'000));
  const Ran full = run(pull_args(store_file()));
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out,
            "read 10000 orders from test-shop.myshopify.com (all, through a bulk operation): "
            "10000 added, 0 updated, 0 unchanged, 0 refused\n");
  const auto pulled = cards_of(store_file());
  EXPECT_EQ(pulled, imported_cards("import"));

  // Touches 50 distinct orders, at indexes 0, 97, 194 and so on up to 4753, all within the 10,000.
  for (std::size_t i = 0; i < 50; ++i) shop.change(i * 97, "2026-11-05T08:00:00Z");
  const Ran changed = run(pull_args(store_file(), {"--json"}));
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_THAT(changed.out, HasSubstr(R"("full": false)"));
  // The comma ends the number, so 500 would not pass for 50.
  EXPECT_THAT(changed.out, HasSubstr(R"("read": 50,)"));
  EXPECT_THAT(changed.out, HasSubstr(R"("added": 0,)"));
  EXPECT_THAT(changed.out, HasSubstr(R"("updated": 50,)"));
  EXPECT_THAT(changed.out, HasSubstr(R"("mark_before": "2026-11-01T12:00:00Z")"));
  EXPECT_THAT(changed.out, HasSubstr(R"("mark_after": "2026-11-05T08:00:00Z")"));
  const auto after = cards_of(store_file());
  std::size_t differing = 0;
  // `at` throws if the second pull brought in a card the first did not have. A card that went
  // missing is caught by the last comparison instead.
  for (const auto& [id, card] : after) differing += card != pulled.at(id) ? 1 : 0;
  EXPECT_EQ(differing, 50u);
  EXPECT_EQ(after, imported_cards("import-after"));
}

TEST_F(ShopifyPullTest, FailuresEndWithTheirStatusAndSayWhy) {
  shop.set_orders(service::test::make_orders(3));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Each case pulls into a file of its own, which a pull that cannot start must not leave behind.
  const std::string fresh = store_file("fresh.db");
  std::vector<std::string> bad_shop = pull_args(fresh);
  bad_shop[4] = "Evil.example/";
  std::vector<std::string> plain_http = pull_args(fresh);
  plain_http[6] = "http://127.0.0.1:1";
  // Uses the default store rather than `fresh`: this pull gets as far as the TLS handshake, so its
  // store may already have been made, while `fresh` must be absent after each case.
  std::vector<std::string> wrong_ca = pull_args(store_file());
  wrong_ca[8] = service::test::test_certificates().other_ca_file.string();
  std::vector<std::string> no_secrets = pull_args(fresh);
  no_secrets.resize(9);
  // Made with the same key as the real secrets file, so it can be opened and lacks only the token.
  ASSERT_TRUE(efs::EncryptedFileStore::create(folder / "empty.sfile",
                                              efs::KeySource::key_file(key_file())));
  std::vector<std::string> empty_secrets = pull_args(fresh);
  empty_secrets[10] = (folder / "empty.sfile").string();
  for (const Case& c : std::vector<Case>{
           {"a shop name that is not one", bad_shop, sync_tool::kExitUsage, "not a shop name"},
           {"an API base that is not https", plain_http, sync_tool::kExitUsage, "https://"},
           {"a server the CA does not sign", wrong_ca, sync_tool::kExitFailed, "(curl 60)"},
           {"no secret store to ask", no_secrets, sync_tool::kExitFailed, "no secrets file given"},
           {"no credentials in the stores", empty_secrets, sync_tool::kExitFailed,
            "no Shopify credentials"},
       }) {
    const Ran failed = run(c.args);
    EXPECT_EQ(failed.status, c.status) << c.what;
    EXPECT_THAT(failed.err, HasSubstr(c.message)) << c.what;
    EXPECT_THAT(failed.err, Not(HasSubstr("shpat_static"))) << c.what;
    EXPECT_FALSE(std::filesystem::exists(fresh)) << c.what;
  }
  // Comes after the table because from here on the shop refuses the token the fixture stored.
  shop.revoke_tokens();
  const Ran refused = run(pull_args(store_file(), {"--json"}));
  EXPECT_EQ(refused.status, sync_tool::kExitFailed);
  EXPECT_THAT(refused.out, HasSubstr(R"("kind": "Unauthorized")"));
  EXPECT_THAT(refused.err, HasSubstr("refused the access token"));
}

// Runs the built program; its output goes nowhere.
pid_t spawn_program(const std::vector<std::string>& args) {
  // Holds pointers into `program` and `copies`, so neither may change or go out of scope before
  // the spawn. The copies are needed because `posix_spawn` takes non-const strings.
  std::vector<char*> argv;
  std::string program = SERVICE_SYNC_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // `posix_spawn` returns the error number itself, with 0 for success. The path is used as given,
  // without a search of PATH.
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

// Waits for a child that has not been waited for yet, trying again when a signal interrupts the
// wait. Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Rounds alternate between a first, full pull and an incremental one after changes; each is
// killed at a random moment (every fourth one stopped by Ctrl-C instead, which ends it with 130
// or lets it finish), then run again to its end.
TEST_F(ShopifyPullTest, APullKilledAtARandomMomentAndRunAgainEndsWithTheSameCards) {
  shop.set_orders(service::test::make_orders(2'000));
  // The time of one undisturbed pull, process start included, bounds the random delay before each
  // kill.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_for(spawn_program(pull_args(store_file("timing.db")))), 0);
  const auto whole = std::chrono::steady_clock::now() - started;

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  // Puts the seed into any failure message, so the same delays can be drawn again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::uniform_int_distribution<std::int64_t> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
  int killed = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool full = round % 2 == 0;
    // Rounds 0 and 1 share round0.db, rounds 2 and 3 round1.db, so each odd round continues from
    // the store its even round completed.
    const std::string store = store_file("round" + std::to_string(round / 2) + ".db");
    if (!full) {
      for (std::size_t i = 0; i < 300; ++i) {
        // Since 7 and 2,000 share no factor, the 300 indexes are distinct. The times rise from one
        // odd round to the next: round 1 begins at 2026-11-02T01:10, round 3 at 2026-11-02T03:10,
        // round 5 at 2026-11-03T01:10.
        shop.change((i * 7 + static_cast<std::size_t>(round) * 13) % 2'000,
                    "2026-11-0" + std::to_string(2 + round / 4) + "T0" + std::to_string(round % 4) +
                        ":" + std::to_string(10 + i % 50) + ":00Z");
      }
    }
    const pid_t pid = spawn_program(pull_args(store));
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    // True for rounds 3, 7, 11, 15 and 19, all incremental; the other fifteen get SIGKILL.
    const bool interrupt = round % 4 == 3;
    // The child has not been waited for, so its pid still belongs to it even if it has already
    // finished, and the signal cannot reach another process.
    kill(pid, interrupt ? SIGINT : SIGKILL);
    const int ended = wait_for(pid);
    if (interrupt) {
      // Before the program took Ctrl-C over, SIGINT ends it as it would any program.
      EXPECT_THAT(ended, testing::AnyOf(0, 130, 128 + SIGINT));
    } else {
      // A pull that finished before the signal came reports its own exit status and is not
      // counted.
      killed += ended == 128 + SIGKILL ? 1 : 0;
    }
    // The first process has been reaped by now, so the second run has the store to itself.
    ASSERT_EQ(wait_for(spawn_program(pull_args(store))), 0);
    EXPECT_EQ(cards_of(store), imported_cards("expected" + std::to_string(round))) << store;
  }
  // Most kills land before the pull ends.
  EXPECT_GT(killed, 5);
  // A killed pull leaves no downloaded file behind.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("shopify-orders-")));
  }
}

}  // namespace
