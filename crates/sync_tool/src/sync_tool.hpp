// service-sync, the command line that brings outside systems' data into a store file: command
// groups by the system they talk to (`service-sync shopify pull store.db --shop NAME`).
//
//   std::vector<std::string> args{"shopify", "pull", "/var/lib/service/store.db", "--shop", "a"};
//   return sync_tool::run(args, std::cout, std::cerr);  // the process's exit status
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "tool_support/outcome.hpp"

namespace sync_tool {

// Exit statuses, those of every program of the project: 1 is a verdict on work that ran (such as
// refused orders), 3 says it could not run (the store, the secrets or the remote system failed).
using tool_support::kExitFailed;
using tool_support::kExitFound;
using tool_support::kExitInterrupted;
using tool_support::kExitOk;
using tool_support::kExitUsage;
// The version of the JSON documents that --json prints, their "format" field.
using tool_support::kJsonFormat;

// Runs one command line, `args` being the arguments after the program's name as UTF-8 bytes.
// Results go to `out`; "error: ..." lines and the usage after a usage error go to `err`.
[[nodiscard]] int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace sync_tool
