// service-secrets as built, run as a child process against a real gnome-keyring-daemon on a
// private session bus (ctest runs these through scripts/with-session-bus.sh): doctor, the system
// store through --store system, and copy between the Secret Service and a secrets file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "secret_service_test_support.hpp"

#ifndef SERVICE_SECRETS_PROGRAM
#error "SERVICE_SECRETS_PROGRAM must name the built service-secrets"
#endif

namespace {

namespace fs = std::filesystem;
using service::testing::KeyringDaemon;
using service::testing::KeyringHome;

// Starts the built program as a child process once per command and judges it from outside, by exit
// status and by the exact bytes on standard output and standard error. The fixture first creates
// an empty secrets file with a key file in a work folder; a test then starts a keyring daemon when
// it needs one. To get a locked keyring, a test stops the daemon and starts it again on the same
// home without a passphrase. Commands share state only through that home and the work folder, so
// the order of the calls within a test matters.
constexpr std::string_view kPassphrase = "tool test keyring";
// A value with a NUL, a newline and bytes >= 0x80; it may appear in get's output only.
const std::string kPlanted("PLANTED\0secret\n\xff\x80", 18);

// The result of one child process; both texts are read back from files after it has ended.
struct ToolRun {
  // Stays -1 when no child could be started, which a real status (0 to 255) cannot be mistaken
  // for.
  int exit = -1;
  std::string out;
  std::string err;
};

// Binary mode and stream buffer iterators keep NUL bytes, newlines and whitespace as they are. A
// file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SecretsToolSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SERVICE_SKIP_WITHOUT_KEYRING_DAEMON();
    // The folder must exist before the first call of tool(), which writes the child's input there
    // and makes it the child's working directory.
    fs::create_directories(work_);
    // The secrets file every test copies to and from, opened with a key file.
    const ToolRun init = tool({"init", file_, "--key-file", key_});
    // A fatal failure in SetUp keeps the test's body from running, so no test goes on without its
    // secrets file.
    ASSERT_EQ(init.exit, 0) << init.err;
  }

  // ASSERT_TRUE returns from this helper only, not from the test that calls it; hence callers wrap
  // it in ASSERT_NO_FATAL_FAILURE. With nullopt the daemon runs but its default collection stays
  // locked.
  void start(std::optional<std::string_view> passphrase) {
    auto started = KeyringDaemon::start(home_, passphrase);
    ASSERT_TRUE(started) << started.error();
    daemon_ = std::move(*started);
  }

  // Runs the program in the work folder with `input` on standard input.
  ToolRun tool(std::vector<std::string> args, std::string_view input = "",
               std::vector<std::string> environment_extra = {}) {
    const fs::path in = work_ / "stdin";
    const fs::path out = work_ / "stdout";
    const fs::path err = work_ / "stderr";
    // The unnamed stream is closed at the end of this statement, so the input is on disk before
    // the child opens it. It is rewritten for each run: with no input the child sees the end of
    // its input at once, not an earlier run's value.
    std::ofstream(in, std::ios::binary)
        .write(input.data(), static_cast<std::streamsize>(input.size()));
    // The program becomes args[0], which puts the command name at args[1], where the check for
    // `get` below looks for it. This has to come before the pointers in argv are taken, since the
    // insertion moves the strings.
    args.insert(args.begin(), SERVICE_SECRETS_PROGRAM);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    // A passphrase inherited from the shell that runs the tests would change which key the program
    // picks, so it is left out; a test that wants one passes it in environment_extra.
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (!std::string_view(*variable).starts_with("SERVICE_SECRETS_PASSPHRASE=")) {
        variables.emplace_back(*variable);
      }
    }
    for (std::string& extra : environment_extra) variables.push_back(std::move(extra));
    // Pointers are collected only once `variables` is complete: a later push_back could move the
    // strings and leave envp dangling.
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    // O_TRUNC matters because every run in a test reuses the same files; a shorter output would
    // otherwise end in the remains of a longer one.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added. The three files are opened before the
    // directory changes, so their paths resolve from the test's own directory, while the relative
    // names file_ and key_ resolve in the work folder. The program is executed after the change
    // too, so a relative program path would be looked up from there.
    posix_spawn_file_actions_addchdir_np(&actions, work_.c_str());
    pid_t pid = 0;
    ToolRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      // A child killed by a signal gets the shell's form of status: signal 6 gives 128 + 6 = 134,
      // which no test takes for an expected failure of 1 or 2.
      run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = read_all(out);
    run.err = read_all(err);
    // Every run is searched for the planted value's first bytes, so a leak shows up in whichever
    // test causes it. Only `get` may print it, and only on standard output. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    const bool is_get = args.size() > 1 && args[1] == "get";
    EXPECT_EQ(run.err.find("PLANTED"), std::string::npos) << "a secret on standard error";
    if (!is_get) {
      EXPECT_EQ(run.out.find("PLANTED"), std::string::npos) << "a secret in " << args[1];
    }
    return run;
  }

  // The declaration order counts: work_ is built from home_, and daemon_ is destroyed before
  // home_, so the daemon goes before the home it runs on.
  KeyringHome home_;
  std::unique_ptr<KeyringDaemon> daemon_;
  fs::path work_ = home_.path() / "work";
  // Relative names appear unchanged in the program's messages, which lets the tests compare whole
  // lines without a temporary path in them.
  std::string file_ = "service.secrets";
  std::string key_ = "service.key";
};

TEST_F(SecretsToolSystemTest, DoctorShowsEachStoreAndWhyNot) {
  // No Secret Service yet, and no key for the file.
  ToolRun run = tool({"doctor", file_});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.err, "key: none given\n");
  EXPECT_EQ(run.out,
            "platform: linux\n"
            "1. system: Secret Service, default collection (secret-service)\n"
            "   not usable: no Secret Service on the D-Bus session bus (The name "
            "org.freedesktop.secrets was not provided by any .service files)\n"
            "2. fallback: secrets file service.secrets (secrets-file)\n"
            "   not usable: no key given for the secrets file\n");

  ASSERT_NO_FATAL_FAILURE(start(kPassphrase));
  run = tool({"doctor", file_, "--key-file", key_});
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out,
            "platform: linux\n"
            "1. system: Secret Service, default collection (secret-service)\n"
            "   usable\n"
            "2. fallback: secrets file service.secrets (secrets-file)\n"
            "   usable\n");

  // A keyring that is there but locked; the passphrase from the environment is the wrong one.
  daemon_.reset();
  ASSERT_NO_FATAL_FAILURE(start(std::nullopt));
  run = tool({"doctor", "--json", file_}, "", {"SERVICE_SECRETS_PASSPHRASE=not the key"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.err, "key: the passphrase in SERVICE_SECRETS_PASSPHRASE\n");
  const auto report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["platform"], "linux");
  // Fatal, because the lines below index the array, and indexing a const JSON array past its end
  // is undefined.
  ASSERT_EQ(report["stores"].size(), 2u);
  EXPECT_EQ(report["stores"][0]["role"], "system");
  EXPECT_EQ(report["stores"][0]["kind"], "secret-service");
  EXPECT_EQ(report["stores"][0]["usable"], false);
  EXPECT_EQ(report["stores"][0]["reason"], "the default collection is locked");
  EXPECT_EQ(report["stores"][1]["kind"], "secrets-file");
  EXPECT_EQ(report["stores"][1]["usable"], false);
  EXPECT_TRUE(report["stores"][1]["reason"].get<std::string>().starts_with("locked: "))
      << report["stores"][1]["reason"];
}

TEST_F(SecretsToolSystemTest, StoreSystemSetsGetsListsAndRemoves) {
  ASSERT_NO_FATAL_FAILURE(start(kPassphrase));
  ToolRun run = tool({"set", "--store", "system", "wincred:github/oauth"}, kPlanted);
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out, "stored wincred:github/oauth\n");
  EXPECT_EQ(run.err, "");  // no key is involved
  // The same option in its `--store=system` form. This entry is also stored second but sorts
  // first, so the listing below shows the order is by reference and not by time of storing.
  ASSERT_EQ(tool({"set", "--store=system", "encfile:shopify/token"}, "shop").exit, 0);

  run = tool({"get", "--store", "system", "wincred:github/oauth"});
  EXPECT_EQ(run.exit, 0) << run.err;
  // An exact comparison: `get` adds no newline of its own to the value.
  EXPECT_EQ(run.out, kPlanted);

  run = tool({"list", "--store", "system", "--json"});
  EXPECT_EQ(run.exit, 0) << run.err;
  const auto listed = nlohmann::json::parse(run.out);
  EXPECT_EQ(listed["store"], "system");
  EXPECT_EQ(listed["references"],
            nlohmann::json::array({"encfile:shopify/token", "wincred:github/oauth"}));

  run = tool({"remove", "--store", "system", "wincred:github/oauth"});
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out, "removed wincred:github/oauth\n");
  run = tool({"get", "--store", "system", "wincred:github/oauth"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: no Secret Service item for wincred:github/oauth\n");
  // The secrets file was never touched.
  run = tool({"list", file_, "--key-file", key_});
  EXPECT_EQ(run.out, "");

  // Usage errors: a FILE is not given for the system store, and only two stores exist.
  run = tool({"get", "--store", "system", file_, "wincred:x"});
  EXPECT_EQ(run.exit, 2);
  // The system store takes one positional argument, the reference, so the file name fills that
  // place and the real reference is the one reported as unexpected.
  EXPECT_TRUE(run.err.starts_with("error: unexpected argument 'wincred:x'\n")) << run.err;
  run = tool({"list", "--store", "keyring"});
  EXPECT_EQ(run.exit, 2);
  EXPECT_TRUE(run.err.starts_with("error: unknown store 'keyring' (system or file)\n")) << run.err;
}

TEST_F(SecretsToolSystemTest, StoreSystemOnALockedKeyringIsAnErrorNotAMissingEntry) {
  ASSERT_NO_FATAL_FAILURE(start(kPassphrase));
  ASSERT_EQ(tool({"set", "--store", "system", "wincred:github/oauth"}, kPlanted).exit, 0);
  // start() replaces daemon_ only after the new daemon is up, so without this reset two daemons
  // would run on one home for a while.
  daemon_.reset();
  ASSERT_NO_FATAL_FAILURE(start(std::nullopt));
  // One reference was stored and the other never was. Both must give the same error, because a
  // locked collection cannot say whether an entry exists.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get", "--store", "system", "wincred:github/oauth"},
        std::vector<std::string>{"get", "--store", "system", "wincred:absent"},
        std::vector<std::string>{"list", "--store", "system"}}) {
    const ToolRun run = tool(args);
    EXPECT_EQ(run.exit, 1) << args.back();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: the default collection is locked\n");
  }
}

TEST_F(SecretsToolSystemTest, CopyMovesEntriesBetweenTheSecretServiceAndTheFile) {
  ASSERT_NO_FATAL_FAILURE(start(kPassphrase));
  ASSERT_EQ(tool({"set", "--store", "system", "wincred:github/oauth"}, kPlanted).exit, 0);
  ASSERT_EQ(tool({"set", "--store", "system", "wincred:github/app"}, "app").exit, 0);
  ASSERT_EQ(tool({"set", "--store", "system", "encfile:shopify/token"}, "shop").exit, 0);
  // Puts one reference in both stores with different values ("app" and "file's own"), so the value
  // read later tells which side won.
  ASSERT_EQ(tool({"set", file_, "wincred:github/app", "--key-file", key_}, "file's own").exit, 0);

  // A dry run says what it would do and writes nothing.
  ToolRun run =
      tool({"copy", "--from", "system", "--to", "file", file_, "--key-file", key_, "--dry-run"});
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out,
            "would copy encfile:shopify/token\n"
            "kept wincred:github/app (the secrets file has it; --overwrite replaces it)\n"
            "would copy wincred:github/oauth\n"
            "would copy 2 entries from the system store to the secrets file, kept 1\n");
  EXPECT_EQ(tool({"list", file_, "--key-file", key_}).out, "wincred:github/app\n");

  // Under a prefix only; what the file holds already is kept.
  run = tool({"copy", "--from", "system", "--to", "file", file_, "wincred:", "--key-file", key_});
  EXPECT_EQ(run.exit, 0) << run.err;
  // The prefix leaves encfile:shopify/token out altogether: it is neither copied nor counted as
  // kept, so the totals are 1 + 1 and not 1 + 2.
  EXPECT_EQ(run.out,
            "kept wincred:github/app (the secrets file has it; --overwrite replaces it)\n"
            "copied wincred:github/oauth\n"
            "copied 1 entry from the system store to the secrets file, kept 1\n");
  EXPECT_EQ(tool({"list", file_, "--key-file", key_}).out,
            "wincred:github/app\nwincred:github/oauth\n");
  EXPECT_EQ(tool({"get", file_, "wincred:github/oauth", "--key-file", key_}).out, kPlanted);
  EXPECT_EQ(tool({"get", file_, "wincred:github/app", "--key-file", key_}).out, "file's own");

  // --overwrite replaces.
  run =
      tool({"copy", "--from", "system", "--to", "file", file_, "--key-file", key_, "--overwrite"});
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out,
            "copied encfile:shopify/token\n"
            "copied wincred:github/app\n"
            "copied wincred:github/oauth\n"
            "copied 3 entries from the system store to the secrets file, kept 0\n");
  EXPECT_EQ(tool({"get", file_, "wincred:github/app", "--key-file", key_}).out, "app");

  // And back: into a Secret Service that has lost its entries.
  for (const char* reference :
       {"wincred:github/oauth", "wincred:github/app", "encfile:shopify/token"}) {
    // With the system store emptied, nothing can be kept on the way back, and the copied values
    // must have come from the file.
    ASSERT_EQ(tool({"remove", "--store", "system", reference}).exit, 0);
  }
  run = tool({"copy", "--from", "file", "--to", "system", file_, "--key-file", key_});
  EXPECT_EQ(run.exit, 0) << run.err;
  // rfind skips the lines for single entries and lands on the summary. If the summary is absent,
  // substr throws on npos and the test fails.
  EXPECT_EQ(run.out.substr(run.out.rfind("copied 3")),
            "copied 3 entries from the secrets file to the system store, kept 0\n");
  EXPECT_EQ(tool({"get", "--store", "system", "wincred:github/oauth"}).out, kPlanted);

  // Usage: both ends named, and different.
  EXPECT_EQ(tool({"copy", "--from", "file", file_}).exit, 2);
  EXPECT_EQ(tool({"copy", "--from", "file", "--to", "file", file_}).exit, 2);
}

TEST_F(SecretsToolSystemTest, CopyFromALockedKeyringCopiesNothing) {
  ASSERT_NO_FATAL_FAILURE(start(kPassphrase));
  ASSERT_EQ(tool({"set", "--store", "system", "wincred:github/oauth"}, kPlanted).exit, 0);
  daemon_.reset();
  ASSERT_NO_FATAL_FAILURE(start(std::nullopt));
  const ToolRun run = tool({"copy", "--from", "system", "--to", "file", file_, "--key-file", key_});
  EXPECT_EQ(run.exit, 1);
  // The key's source is reported before the keyring is found locked, so both lines appear, in this
  // order.
  EXPECT_EQ(run.err, "key: the key file service.key\nerror: the default collection is locked\n");
  EXPECT_EQ(tool({"list", file_, "--key-file", key_}).out, "");
}

}  // namespace
