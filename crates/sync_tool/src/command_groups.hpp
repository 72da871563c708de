// The command groups of service-sync, one per outside system, each in a source file of its own.
// A group reads the arguments after its name itself, with tool_support's parser, as
// "service-sync GROUP".
//
// To add a group: declare its run function here, define it in its own file, and add a row to
// the table in sync_tool.cpp.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace sync_tool {

// Runs the arguments after the group's name; returns the exit status.
using GroupRun = int (*)(std::span<const std::string> args, std::ostream& out, std::ostream& err);

struct CommandGroup {
  std::string_view name;     // such as "shopify"
  std::string_view summary;  // its line in the program's help
  GroupRun run;
};

// shopify_group.cpp: `shopify pull`, `shopify serve`.
int run_shopify(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace sync_tool
