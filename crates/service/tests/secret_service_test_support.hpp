// A real Secret Service for tests: gnome-keyring-daemon, started by the test itself on the private
// session bus that scripts/with-session-bus.sh makes (ctest runs these tests through it), in a
// HOME of its own. The daemon runs in the foreground as the test's child, so the test stops it and
// waits for it; the bus and the folder go when the script's command ends.
//
//   SERVICE_SKIP_WITHOUT_KEYRING_DAEMON();   // GTEST_SKIP with the reason, if any
//   KeyringHome home;                              // the keyring's files, gone at scope end
//   auto daemon = KeyringDaemon::start(home, "passphrase");  // the login keyring made or unlocked
//   daemon = {};                                   // stopped, the files kept
//   auto locked = KeyringDaemon::start(home, std::nullopt);  // the keyring there, not unlocked
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace service::testing {

inline constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// Why the tests on a real Secret Service cannot run in this process, or nothing when they can.
// Outside the script's private bus they never run: they would write to the user's own keyring.
inline std::optional<std::string> private_bus_missing() {
  if (const char* why = std::getenv("SERVICE_TEST_NO_SESSION_BUS")) return std::string(why);
  if (std::getenv("SERVICE_TEST_SESSION_BUS") == nullptr) {
    return "not on a private session bus; run through scripts/with-session-bus.sh (ctest does)";
  }
  return std::nullopt;
}

// The daemon's program, or why there is none.
inline std::expected<std::string, std::string> keyring_daemon_program() {
  gchar* found = g_find_program_in_path("gnome-keyring-daemon");
  if (found == nullptr) {
    return std::unexpected("gnome-keyring-daemon is not installed (Debian: gnome-keyring)");
  }
  std::string program(found);
  g_free(found);
  return program;
}

#define SERVICE_SKIP_WITHOUT_PRIVATE_BUS()                                          \
  do {                                                                              \
    if (auto why = ::service::testing::private_bus_missing()) GTEST_SKIP() << *why; \
  } while (false)

#define SERVICE_SKIP_WITHOUT_KEYRING_DAEMON()                                    \
  do {                                                                           \
    SERVICE_SKIP_WITHOUT_PRIVATE_BUS();                                          \
    if (auto program = ::service::testing::keyring_daemon_program(); !program) { \
      GTEST_SKIP() << program.error();                                           \
    }                                                                            \
  } while (false)

// Whether `name` has an owner on the session bus; nothing when the bus cannot be asked.
inline std::optional<bool> name_has_owner(const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// A fresh folder for one keyring's files, removed with everything in it at the end of the scope.
class KeyringHome {
 public:
  KeyringHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "service-keyring.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  KeyringHome(const KeyringHome&) = delete;
  KeyringHome& operator=(const KeyringHome&) = delete;
  ~KeyringHome() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// gnome-keyring-daemon with its Secret Service part only. With a passphrase it unlocks the login
// keyring with it (making the keyring, the default collection, when there is none); without one
// the keyring stays as the disk has it: locked, or absent.
class KeyringDaemon {
 public:
  // `home` holds the keyring files: the same folder again finds the keyring of an earlier start.
  static std::expected<std::unique_ptr<KeyringDaemon>, std::string> start(
      const KeyringHome& home, std::optional<std::string_view> passphrase) {
    if (home.path().empty()) return std::unexpected(std::string("no folder for the keyring"));
    auto program = keyring_daemon_program();
    if (!program) return std::unexpected(program.error());
    int input[2];
    if (pipe(input) != 0) return std::unexpected(std::string("pipe failed"));
    std::vector<std::string> arguments = {*program, "--foreground", "--components=secrets"};
    if (passphrase) arguments.emplace_back("--unlock");
    // The daemon's environment: this process's, with its files in `home`.
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string_view text(*variable);
      const bool replaced = text.starts_with("HOME=") || text.starts_with("XDG_DATA_HOME=") ||
                            text.starts_with("XDG_CACHE_HOME=") ||
                            text.starts_with("XDG_CONFIG_HOME=");
      if (!replaced) variables.emplace_back(text);
    }
    variables.push_back("HOME=" + home.path().string());
    variables.push_back("XDG_DATA_HOME=" + (home.path() / "data").string());
    variables.push_back("XDG_CACHE_HOME=" + (home.path() / "cache").string());
    variables.push_back("XDG_CONFIG_HOME=" + (home.path() / "config").string());
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    // It prints the variables a desktop session would export; nobody here reads them.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    if (spawned != 0) {
      close(input[1]);
      return std::unexpected("cannot start " + *program);
    }
    std::unique_ptr<KeyringDaemon> daemon(new KeyringDaemon(pid));
    if (passphrase) {
      std::string_view rest = *passphrase;
      while (!rest.empty()) {
        const ssize_t written = write(input[1], rest.data(), rest.size());
        if (written <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(written));
      }
    }
    close(input[1]);

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        daemon->pid_ = 0;
        return std::unexpected("gnome-keyring-daemon ended before it took its bus name");
      }
      if (name_has_owner(kSecretServiceName).value_or(false)) return daemon;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::unexpected(std::string("gnome-keyring-daemon did not take its bus name in 15 s"));
  }

  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;
  ~KeyringDaemon() { stop(); }

  // Ends the daemon and waits until it has left the bus, so that the next one can take the name.
  void stop() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = 0;
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (name_has_owner(kSecretServiceName).value_or(false) &&
           std::chrono::steady_clock::now() < gone_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  explicit KeyringDaemon(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace service::testing
