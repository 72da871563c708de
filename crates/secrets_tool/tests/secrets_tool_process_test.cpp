// service-secrets as built, watched from outside while it runs (POSIX): no core dump and no
// passphrase in its environment block, a closed pipe on its output reported, and the terminal
// given back with its echo when Ctrl-C ends a passphrase prompt.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "encrypted_file_store_support.hpp"
#include "other_user.hpp"
#include "process_guard.hpp"
#include "service/security/encrypted_file_store.hpp"

#ifndef SERVICE_SECRETS_PROGRAM
#error "SERVICE_SECRETS_PROGRAM must name the built service-secrets"
#endif

namespace {

namespace fs = std::filesystem;
namespace efs = service::security::encrypted_file_store;
using ::testing::HasSubstr;

constexpr std::string_view kPassphrase = "PLANTED-PASSPHRASE-env-3f1c";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads `fd` until `wanted` has arrived or ten seconds have passed.
std::string read_until(int fd, std::string_view wanted) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (seen.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      seen.append(buffer, static_cast<std::size_t>(got));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return seen;
}

// Replaces the calling (child) process with the program run with `args`; 127 when that failed.
int exec_program(std::vector<std::string> args) {
  args.insert(args.begin(), SERVICE_SECRETS_PROGRAM);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  return 127;
}

// Runs the program with `args` in a child, its streams on the descriptors given (-1: /dev/null),
// the passphrase variable set to `passphrase` when given.
pid_t start(std::vector<std::string> args, int in, int out, int err,
            std::optional<std::string_view> passphrase) {
  return service::test_process::spawn([&] {
    const int null = ::open("/dev/null", O_RDWR);
    (void)::dup2(in >= 0 ? in : null, 0);
    (void)::dup2(out >= 0 ? out : null, 1);
    (void)::dup2(err >= 0 ? err : null, 2);
    ::unsetenv("SERVICE_SECRETS_PASSPHRASE");
    if (passphrase) ::setenv("SERVICE_SECRETS_PASSPHRASE", std::string(*passphrase).c_str(), 1);
    return exec_program(args);
  });
}

class SecretsToolProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    efs::Options options;
    options.cost = efs::Argon2Cost::minimum();
    auto store =
        efs::EncryptedFileStore::create(file, efs::KeySource::passphrase(kPassphrase), options);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->set("encfile:token", "the value"));
  }

  efs::testing::ScratchFolder folder;
  fs::path file = folder / "s.secrets";
};

TEST(HardenProcess, TurnsCoreDumpsOffAndMakesTheProcessUndumpable) {
  const pid_t child = service::test_process::spawn([] {
    if (!secrets_tool::harden_process()) return 1;
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) return 2;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 3;
    const std::string limits = read_all("/proc/self/limits");
    return limits.find("Max core file size        0                    0") != std::string::npos ? 0
                                                                                                : 4;
  });
  EXPECT_EQ(service::test_process::wait_for(child), 0);
}

// While `set` waits for its value, the passphrase it was given in the environment is gone from
// /proc/PID/environ (which shows the environment block as the program started with it), and the
// process may not dump core.
TEST_F(SecretsToolProcessTest, WhileItRunsThePassphraseIsOutOfItsEnvironmentAndCoreIsOff) {
  int input[2];
  int errors[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
  const pid_t child =
      start({"set", file.string(), "encfile:other"}, input[0], -1, errors[1], kPassphrase);
  ::close(input[0]);
  ::close(errors[1]);
  // The key line comes after the store is opened, just before the value is read.
  const std::string said = read_until(errors[0], "key: ");
  ASSERT_THAT(said, HasSubstr("key: the passphrase in SERVICE_SECRETS_PASSPHRASE"));
  const fs::path proc = "/proc/" + std::to_string(child);
  std::ifstream environ_file(proc / "environ", std::ios::binary);
  if (environ_file) {
    const std::string environment(std::istreambuf_iterator<char>(environ_file), {});
    EXPECT_THAT(environment, ::testing::Not(HasSubstr(std::string(kPassphrase))));
    EXPECT_THAT(environment, ::testing::Not(HasSubstr("PLANTED")));
  }  // else: not readable by this user at all, which an undumpable process of another run is
  EXPECT_THAT(read_all(proc / "limits"),
              HasSubstr("Max core file size        0                    0"));
  ASSERT_EQ(::write(input[1], "v", 1), 1);
  ::close(input[1]);
  EXPECT_EQ(service::test_process::wait_for(child), 0);
  ::close(errors[0]);
}

// Seen from outside: a process that is not dumpable has its /proc files owned by root, whoever
// runs it. So the program is run as another user, on that user's own file.
TEST(SecretsToolProcess, RunAsAnotherUserItsProcFilesBelongToRoot) {
  SERVICE_NEED_OTHER_USER(other);
  efs::testing::ScratchFolder folder;
  const fs::path theirs = folder / "theirs";
  fs::create_directory(theirs);
  const fs::path file = theirs / "s.secrets";
  efs::Options options;
  options.cost = efs::Argon2Cost::minimum();
  ASSERT_TRUE(
      efs::EncryptedFileStore::create(file, efs::KeySource::passphrase(kPassphrase), options));
  for (const fs::path& path : {theirs, file}) {
    ASSERT_EQ(::chown(path.c_str(), other->uid, other->gid), 0);
  }
  fs::permissions(folder.path(),
                  fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  int input[2];
  int errors[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
  const std::string file_name = file.string();
  const pid_t child = service::test_process::spawn([&] {
    (void)::dup2(input[0], 0);
    (void)::dup2(errors[1], 2);
    if (!service::testing::become(*other)) return 120;
    ::setenv("SERVICE_SECRETS_PASSPHRASE", std::string(kPassphrase).c_str(), 1);
    return exec_program({"set", file_name, "encfile:other"});
  });
  ::close(input[0]);
  ::close(errors[1]);
  const std::string said = read_until(errors[0], "key: ");
  struct stat status {};
  const int stated = ::stat(("/proc/" + std::to_string(child) + "/environ").c_str(), &status);
  ::close(input[1]);
  const int ended = service::test_process::wait_for(child);
  ::close(errors[0]);
  ASSERT_THAT(said, HasSubstr("key: the passphrase in SERVICE_SECRETS_PASSPHRASE")) << said;
  ASSERT_EQ(stated, 0);
  EXPECT_EQ(status.st_uid, 0u) << "the process of user " << other->uid << " is dumpable";
  EXPECT_EQ(ended, 1) << "an empty value is refused";
}

TEST_F(SecretsToolProcessTest, AClosedPipeOnStandardOutputExitsWithOne) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get", file.string(), "encfile:token"},
        std::vector<std::string>{"list", file.string()}}) {
    int output[2];
    int errors[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    ::close(output[0]);  // nobody reads
    const pid_t child = start(args, -1, output[1], errors[1], kPassphrase);
    ::close(output[1]);
    ::close(errors[1]);
    EXPECT_EQ(service::test_process::wait_for(child), 1) << args[0];
    EXPECT_THAT(read_until(errors[0], "standard output\n"),
                HasSubstr("error: cannot write to standard output\n"))
        << args[0];
    ::close(errors[0]);
  }
}

// Ctrl-C at the passphrase prompt: the program ends by the signal, as it would have, and the
// terminal has its echo back.
TEST_F(SecretsToolProcessTest, CtrlCAtThePassphrasePromptRestoresTheTerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);
  const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  (void)::fcntl(master, F_SETFD, FD_CLOEXEC);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_NE(before.c_lflag & ECHO, 0u);

  const std::string file_name = file.string();
  const pid_t child = service::test_process::spawn([&] {
    // A session of its own, with the pseudo-terminal as its controlling terminal.
    if (::setsid() < 0) return 120;
    const int terminal = ::open(slave_name.c_str(), O_RDWR);
    if (terminal < 0) return 121;
    const int null = ::open("/dev/null", O_RDWR);
    (void)::dup2(null, 0);
    (void)::dup2(null, 1);
    (void)::dup2(null, 2);
    ::unsetenv("SERVICE_SECRETS_PASSPHRASE");
    return exec_program({"get", file_name, "encfile:token"});
  });
  const std::string prompt = read_until(master, "Passphrase for ");
  ASSERT_THAT(prompt, HasSubstr("Passphrase for "));
  termios asking{};
  ASSERT_EQ(::tcgetattr(slave, &asking), 0);
  EXPECT_EQ(asking.c_lflag & ECHO, 0u) << "the prompt does not hide what is typed";
  ASSERT_EQ(::write(master, "\x03", 1), 1);  // Ctrl-C
  EXPECT_EQ(service::test_process::wait_for(child), 128 + SIGINT);
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u) << "the terminal was left without echo";
  ::close(slave);
  ::close(master);
}

}  // namespace
