// A second local user for the tests of what another user can do to the caller's files (POSIX
// only). Made with useradd the first time a test running as root asks; a test not running as root
// cannot give a file away or act as anyone else, and is skipped with that reason.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace service::testing {

struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

inline std::optional<OtherUser> find_other_user(const char* name) {
  if (const passwd* entry = ::getpwnam(name)) return OtherUser{entry->pw_uid, entry->pw_gid};
  return std::nullopt;
}

// The user, or nullopt with the reason in `why`.
inline std::optional<OtherUser> other_user(std::string& why) {
  static constexpr const char* kName = "service-test-other";
  if (::geteuid() != 0) {
    why = "needs root, to give a file to another user and act as that user";
    return std::nullopt;
  }
  if (auto found = find_other_user(kName)) return found;
  const std::string command = std::string("useradd --system --no-create-home --shell /bin/false ") +
                              kName + " >/dev/null 2>&1";
  (void)std::system(command.c_str());
  if (auto found = find_other_user(kName)) return found;
  why = "useradd could not make the user service-test-other";
  return std::nullopt;
}

// Becomes `user` in a child process (call after fork): false when the system refuses.
inline bool become(const OtherUser& user) {
  return ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

}  // namespace service::testing

#define SERVICE_NEED_OTHER_USER(variable)                             \
  std::string variable##_why;                                         \
  const auto variable = service::testing::other_user(variable##_why); \
  if (!variable) GTEST_SKIP() << variable##_why
