// service-secrets: looks after the service's encrypted secrets file from the command line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process_guard.hpp"
#include "secrets_tool.hpp"
#include "tool_support/outcome.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
bool input_is_terminal() {
  return _isatty(_fileno(stdin)) != 0;
}
#else
bool input_is_terminal() {
  return ::isatty(STDIN_FILENO) != 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Before anything is read: no core dump, no reading of this process by another.
  (void)secrets_tool::harden_process();
  // Out of the environment at once, so that /proc/PID/environ does not show them while the
  // program runs.
  std::map<std::string, secrets_tool::SecretBuffer, std::less<>> variables;
  for (const std::string_view name :
       {secrets_tool::kPassphraseVariable, secrets_tool::kNewPassphraseVariable}) {
    if (auto value = secrets_tool::take_from_environment(std::string(name).c_str())) {
      variables.emplace(std::string(name), std::move(*value));
    }
  }
  // No stream buffer of the process keeps a copy of a value read or written: standard input
  // and output go straight to the system.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
#ifndef _WIN32
  // A closed pipe on standard output is a failed write (exit status 1), not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const auto environment =
      [&variables](std::string_view name) -> std::optional<secrets_tool::SecretBuffer> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return secrets_tool::SecretBuffer(found->second.view());
  };
#ifdef _WIN32
  // Values are bytes: no "\r\n" added on output, none taken away on input.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const secrets_tool::Console console{
        std::cin,           std::cout, std::cerr, environment, secrets_tool::ask_on_terminal,
        input_is_terminal()};
    // Output that did not reach its destination (a full disk, a closed pipe) is a failure of
    // every command, help included: the caller of a script must not take a missing value for
    // one written.
    return tool_support::finish_output(std::cout, std::cerr, secrets_tool::run(args, console),
                                       secrets_tool::kExitFailed);
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
    return secrets_tool::kExitFailed;
  }
}
