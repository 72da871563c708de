// The command groups of service-sync, one per outside system, each in a source file of its own.
// A group reads the arguments after its name itself, with tool_support's parser, as
// "service-sync GROUP".
//
// To add a group: declare its run function here, define it in its own file, and add a row to
// the table in sync_tool.cpp.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tool_support/command_line.hpp"
#include "tool_support/outcome.hpp"

#ifndef SERVICE_VERSION
#error "SERVICE_VERSION must hold the library's version"
#endif

namespace sync_tool {

// Runs the arguments after the group's name; returns the exit status.
using GroupRun = int (*)(std::span<const std::string> args, std::ostream& out, std::ostream& err);

struct CommandGroup {
  std::string_view name;     // such as "shopify"
  std::string_view summary;  // its line in the program's help
  GroupRun run;
};

// Parses a group's arguments against `program` and runs the command with `run` (invocation, out,
// err), answering a usage error, --help and --version alike in every group.
template <class Id, class Run>
int run_group(const tool_support::Program<Id>& program, std::span<const std::string> args,
              std::ostream& out, std::ostream& err, Run run) {
  const auto line = tool_support::parse(program, args);
  if (const auto* usage = std::get_if<tool_support::UsageError<Id>>(&line)) {
    err << "error: " << usage->message << '\n'
        << tool_support::short_usage(program, usage->command);
    return tool_support::kExitUsage;
  }
  if (const auto* help = std::get_if<tool_support::ShowHelp<Id>>(&line)) {
    out << tool_support::help(program, *help);
    return tool_support::kExitOk;
  }
  if (std::holds_alternative<tool_support::ShowVersion>(line)) {
    out << "service-sync " << SERVICE_VERSION << '\n';
    return tool_support::kExitOk;
  }
  return run(std::get<tool_support::Invocation<Id>>(line), out, err);
}

// shopify_group.cpp: `shopify pull`, `shopify serve`.
int run_shopify(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// github_group.cpp: `github flush`, `github pull-notes`, and `status`.
int run_github(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run_status(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace sync_tool
