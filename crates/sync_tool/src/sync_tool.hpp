// service-sync, the command line that brings outside systems' data into a store file: command
// groups by the system they talk to (`service-sync shopify pull store.db --shop NAME`).
//
//   std::vector<std::string> args{"shopify", "pull", "/var/lib/service/store.db", "--shop", "a"};
//   return sync_tool::run(args, std::cout, std::cerr);  // the process's exit status
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace sync_tool {

// Exit statuses, as service-store's: 1 is a verdict on work that ran, 3 says it could not run.
inline constexpr int kExitOk = 0;
// The command ran and found what needs attention, such as refused orders.
inline constexpr int kExitFound = 1;
inline constexpr int kExitUsage = 2;
// The command could not do its work: the store, the secrets or the remote system failed it.
inline constexpr int kExitFailed = 3;

// The version of the JSON documents that --json prints, their "format" field.
inline constexpr int kJsonFormat = 1;

// Runs one command line, `args` being the arguments after the program's name as UTF-8 bytes.
// Results go to `out`; "error: ..." lines and the usage after a usage error go to `err`.
[[nodiscard]] int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace sync_tool
