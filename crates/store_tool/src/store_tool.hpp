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

// The exit statuses are tool_support's (tool_support/outcome.hpp): 0 done, 1 a verdict on a file
// that was read (it needs attention, or was refused), 2 a usage error, 3 the tool could not
// look, 130 stopped by Ctrl-C.

// Runs one command line, `args` being the arguments after the program's name as UTF-8 bytes.
// A command's findings go to `out`; "error: ..." lines and the usage after a usage error go to
// `err`. Returns the exit status.
[[nodiscard]] int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The program's manual page (roff) and bash completion script, made from its command table.
[[nodiscard]] std::string manual_page();
[[nodiscard]] std::string bash_completion();

}  // namespace store_tool
