// service-secrets, the command line that looks after the service's secrets: a new secrets file
// (init), its entries (set, get, list, remove), its key (rekey) and a full check (verify).
//
//   secrets_tool::Console console{std::cin, std::cout, std::cerr, environment, ask, false};
//   return secrets_tool::run(args, console);  // the process's exit status
//
// The key comes from --key-file, --passphrase-file, --passphrase-fd, SERVICE_SECRETS_PASSPHRASE
// or a prompt on the terminal, in that order; the program says which one it used (on standard
// error), never the key. A value is read from standard input, never from the command line.
// Passphrases and values read sit in guarded memory (SecretBuffer) and are wiped after use.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "secret_buffer.hpp"
#include "tool_support/outcome.hpp"

namespace secrets_tool {

// The statuses are the ones every program of the project ends with (tool_support/outcome.hpp).
// Every refusal and failure of a command is 1: a secret that is not there, a key that does not
// open the file and a file that cannot be read all leave the caller without the secret.
inline constexpr int kExitOk = tool_support::kExitOk;
inline constexpr int kExitFailed = tool_support::kExitFound;
inline constexpr int kExitUsage = tool_support::kExitUsage;

inline constexpr std::string_view kPassphraseVariable = "SERVICE_SECRETS_PASSPHRASE";
inline constexpr std::string_view kNewPassphraseVariable = "SERVICE_SECRETS_NEW_PASSPHRASE";

// What the commands reach of the process: its streams, its environment and its terminal.
struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // The value of one of the passphrase variables, or nullopt when it is not set. The program
  // takes them out of its environment at start (see take_from_environment).
  std::function<std::optional<SecretBuffer>(std::string_view name)> environment;
  // Shows `prompt` on the terminal and reads one line there without echo (the line end
  // dropped); nullopt when there is no terminal to ask.
  std::function<std::optional<SecretBuffer>(std::string_view prompt)> ask_secret;
  // Standard input is a terminal: `set` then asks for the value instead of reading to the end.
  bool input_is_terminal = false;
};

// Runs one command line, `args` being the arguments after the program's name as UTF-8 bytes.
// Returns the exit status: 0 done, 1 refused or failed, 2 a usage error.
[[nodiscard]] int run(std::span<const std::string> args, const Console& console);

// The program's manual page (roff) and bash completion script, made from its command table.
[[nodiscard]] std::string manual_page();
[[nodiscard]] std::string bash_completion();

}  // namespace secrets_tool
