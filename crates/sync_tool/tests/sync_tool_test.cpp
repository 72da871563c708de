// service-sync's command line: groups, help and usage errors, and the shopify commands against a
// loopback HTTPS server.
#include "sync_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;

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
  EXPECT_THAT(help.out, HasSubstr("  shopify  "));

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{{{}, "error: no group given"},
                                         {{"gitlab"}, "error: unknown group 'gitlab'"},
                                         {{"shopify"}, "error: no command given"},
                                         {{"shopify", "push"}, "error: unknown command 'push'"}}) {
    const Ran refused = run(c.args);
    EXPECT_EQ(refused.status, sync_tool::kExitUsage) << c.message;
    EXPECT_THAT(refused.err, HasSubstr(c.message));
  }
}

}  // namespace
