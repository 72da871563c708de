// service-store, the command line that looks after a store's database file: its schema version
// and each migration's state (info), whether this release would open it as it is (validate),
// bringing it up to date (migrate), SQLite's integrity checks (check) and a copy (backup).
//
//   std::vector<std::string> args{"info", "/var/lib/service/store.db"};
//   return store_tool::run(args, std::cout, std::cerr);  // the process's exit status
//
// Everything the tool knows about a file comes from the library's file functions, so that it
// and the service's own open can never disagree; the tool runs no SQL of its own.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace store_tool {

// Exit statuses. A script tells "the file needs attention" from "the tool could not look" by
// them: 1 is a verdict on a file that was read, 3 says nothing about the file.
inline constexpr int kExitOk = 0;
// The command ran and found what needs attention: pending migrations, a refused history,
// problems, an existing DEST.
inline constexpr int kExitFound = 1;
inline constexpr int kExitUsage = 2;
// The command could not do its work: FILE could not be opened or read, or a write failed.
inline constexpr int kExitFailed = 3;

// The version of the JSON documents that --json prints, their "format" field. It changes only
// when a field changes meaning or goes away; new fields may appear under the same version.
inline constexpr int kJsonFormat = 1;

// Runs one command line, `args` being the arguments after the program's name as UTF-8 bytes.
// A command's findings go to `out`; "error: ..." lines and the usage after a usage error go to
// `err`. Returns the exit status.
[[nodiscard]] int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace store_tool
