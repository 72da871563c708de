/*
 * Looks up the first argument in a table of command groups and hands the remaining arguments to
 * that group, whose exit status is returned unchanged. Help and the version are answered before
 * the lookup, while a missing or unknown group is a usage error on err. The help text is built
 * from the same table, so one new entry there makes a group both callable and listed.
 */
#include "sync_tool.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <string_view>

#include "command_groups.hpp"
#include "tool_support/command_line.hpp"

#ifndef SERVICE_VERSION
#error "SERVICE_VERSION must hold the library's version"
#endif

namespace sync_tool {
namespace {

constexpr std::string_view kProgram = "service-sync";

constexpr std::array kGroups{
    CommandGroup{"shopify", "orders from a Shopify store into a store file's cards", &run_shopify},
};

std::string program_help() {
  std::string text = "Usage: ";
  text.append(kProgram).append(" GROUP COMMAND [OPTIONS] [OPERANDS]\n\n");
  text.append(
      "Brings the data of outside systems into a store file of the service. Each group talks\n"
      "to one system; 'service-sync GROUP --help' lists its commands.\n\nGroups:\n");
  // Two passes, because the column width depends on the longest name: with shopify alone it is 7,
  // and the summaries start 9 columns after the indent.
  std::size_t width = 0;
  for (const CommandGroup& group : kGroups) width = std::max(width, group.name.size());
  for (const CommandGroup& group : kGroups) {
    text.append("  ")
        .append(tool_support::padded(group.name, width + 2))
        .append(group.summary)
        .append("\n");
  }
  text.append(
      "\nOptions:\n"
      "  -h, --help  print this help\n"
      "  --version   print the version\n\n"
      "Exit status:\n"
      "  0  done\n"
      "  1  the command ran and found what needs attention, such as refused orders\n"
      "  2  a usage error\n"
      "  3  could not run: the store, the secrets or the remote system failed\n");
  return text;
}

}  // namespace

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "error: no group given\n"
        << "Run '" << kProgram << " --help' for the groups.\n";
    return kExitUsage;
  }
  const std::string& first = args.front();
  if (first == "-h" || first == "--help" || first == "help") {
    out << program_help();
    return kExitOk;
  }
  if (first == "--version") {
    out << kProgram << ' ' << SERVICE_VERSION << '\n';
    return kExitOk;
  }
  const auto group = std::ranges::find(kGroups, std::string_view(first), &CommandGroup::name);
  if (group == kGroups.end()) {
    err << "error: unknown group " << tool_support::in_quotes(first) << '\n'
        << "Run '" << kProgram << " --help' for the groups.\n";
    return kExitUsage;
  }
  // The group does not see its own name: shopify pull store.db arrives there as pull store.db. An
  // option such as --help after the group name is therefore the group's to answer.
  return group->run(args.subspan(1), out, err);
}

}  // namespace sync_tool
