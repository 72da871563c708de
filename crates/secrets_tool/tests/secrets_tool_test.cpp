// service-secrets' commands with a scripted terminal: passphrases asked (twice for a new one),
// a value typed without echo, and what happens when there is no terminal to ask.
#include "secrets_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace secrets_tool {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Drives the tool's commands in-process through an in-memory console and checks exit codes,
// prompts and messages. A test fills the answers and variables, calls run with a command line,
// then reads out, err and prompts. Answers are used up from the front and prompts pile up over all
// runs, while out and err are emptied at the start of each run and so show the last command only.
// The fixture gives every test a folder of its own, so a store file made by one command is there
// for the next command of the same test.
class ScriptedConsole {
 public:
  // Each answer is typed at the next prompt; nullopt means there is no terminal.
  std::optional<std::deque<std::string>> answers = std::deque<std::string>{};
  // The transparent comparator lets find take the string_view it is given without building a
  // string first.
  std::map<std::string, std::string, std::less<>> variables;
  std::vector<std::string> prompts;
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  // Read when run builds the Console, so a test has to set it before the call.
  bool input_is_terminal = false;

  int run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    const Console console{in,
                          out,
                          err,
                          [this](std::string_view name) -> std::optional<SecretBuffer> {
                            const auto found = variables.find(name);
                            // An absent name gives nullopt, but a name mapped to "" gives an empty
                            // buffer; the last test depends on that difference.
                            if (found == variables.end()) return std::nullopt;
                            return SecretBuffer(found->second);
                          },
                          [this](std::string_view prompt) -> std::optional<SecretBuffer> {
                            // Recorded before the answer is looked for, so a prompt that gets no
                            // answer is still listed.
                            prompts.emplace_back(prompt);
                            // A used-up script looks the same as a missing terminal: a test with
                            // too few answers fails instead of hanging.
                            if (!answers || answers->empty()) return std::nullopt;
                            SecretBuffer answer(answers->front());
                            answers->pop_front();
                            return answer;
                          },
                          input_is_terminal};
    // The qualified name is needed because the member run hides the free function.
    return secrets_tool::run(args, console);
  }
};

class SecretsToolTerminalTest : public ::testing::Test {
 protected:
  SecretsToolTerminalTest() {
    std::random_device random;
    folder = fs::temp_directory_path() / ("secrets-tool-" + std::to_string(random()));
    fs::create_directories(folder);
    file = (folder / "t.secrets").string();
  }
  ~SecretsToolTerminalTest() override {
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // program from a destructor.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  fs::path folder;
  std::string file;
  ScriptedConsole console;
};

TEST_F(SecretsToolTerminalTest, PassphrasesAndValuesAreTypedOnTheTerminal) {
  console.answers = std::deque<std::string>{"typed secret", "typed secret"};
  ASSERT_EQ(console.run({"init", file, "--cost", "min"}), kExitOk) << console.err.str();
  EXPECT_EQ(console.prompts, (std::vector<std::string>{"New passphrase for " + file + ": ",
                                                       "The same passphrase again: "}));
  EXPECT_EQ(console.err.str(),
            "key: a passphrase from the terminal\nwarning: --cost min protects a passphrase "
            "poorly: a guess costs almost nothing. Use it for test files only.\n");

  // Standard input on a terminal: the value is typed as well, after the passphrase.
  console.input_is_terminal = true;
  console.answers = std::deque<std::string>{"typed secret", "typed value"};
  ASSERT_EQ(console.run({"set", file, "encfile:a"}), kExitOk) << console.err.str();
  EXPECT_EQ(console.prompts.back(), "Value for encfile:a: ");
  console.answers = std::deque<std::string>{"typed secret"};
  // One answer is enough although input_is_terminal is still true: get asks for the passphrase but
  // for no value.
  ASSERT_EQ(console.run({"get", file, "encfile:a"}), kExitOk);
  EXPECT_EQ(console.out.str(), "typed value");
  // "typed" occurs in both the passphrase and the value, so this one check covers a leak of
  // either.
  EXPECT_THAT(console.err.str(), ::testing::Not(HasSubstr("typed")));
}

TEST_F(SecretsToolTerminalTest, ANewPassphraseTypedTwiceDifferentlyIsRefused) {
  console.answers = std::deque<std::string>{"first", "second"};
  EXPECT_EQ(console.run({"init", file, "--cost", "min"}), kExitFailed);
  EXPECT_EQ(console.err.str(), "error: the two passphrases differ\n");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SecretsToolTerminalTest, WithoutATerminalOrAVariableThereIsNoKey) {
  console.answers = std::nullopt;
  EXPECT_EQ(console.run({"init", file}), kExitFailed);
  EXPECT_EQ(console.err.str(), "error: no key for " + file +
                                   ": give --key-file, --passphrase-file or --passphrase-fd, set "
                                   "SERVICE_SECRETS_PASSPHRASE, or run on a terminal\n");
  EXPECT_FALSE(fs::exists(file));

  console.variables["SERVICE_SECRETS_PASSPHRASE"] = "from the environment";
  ASSERT_EQ(console.run({"init", file, "--cost=min"}), kExitOk);
  EXPECT_THAT(console.err.str(), ::testing::StartsWith("key: the passphrase in "
                                                       "SERVICE_SECRETS_PASSPHRASE\nwarning: "));
  // The current passphrase comes from the variable, but answers is still nullopt, so nothing can
  // supply the new one.
  EXPECT_EQ(console.run({"rekey", file}), kExitFailed);
  EXPECT_THAT(console.err.str(),
              HasSubstr("error: no key for " + file +
                        ": give --new-key-file, set SERVICE_SECRETS_NEW_PASSPHRASE"));
  // The variable is taken as it is, even empty: an empty passphrase opens nothing.
  console.variables["SERVICE_SECRETS_PASSPHRASE"] = "";
  EXPECT_EQ(console.run({"list", file}), kExitFailed);
  EXPECT_THAT(console.err.str(), HasSubstr("error: locked: no passphrase given for"));
}

}  // namespace
}  // namespace secrets_tool
