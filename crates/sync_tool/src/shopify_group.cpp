/*
 * Runs the shopify commands from one table whose rows each hold a command's help text and the
 * function to run. On first use the rows become a program in which a command's id is its row's
 * index. run_group gets that program together with run_command, which uses the id to find the row
 * again.
 */
#include "shopify_group.hpp"

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "command_groups.hpp"
#include "sync_tool.hpp"

namespace sync_tool {
namespace {

const std::vector<ShopifyCommand>& rows() {
  static const std::vector<ShopifyCommand> table{
      shopify_pull_command(),
      shopify_serve_command(),
  };
  return table;
}

// Keeps the command list next to the program built from it, so that the list lives as long as the
// program does.
struct Described {
  std::vector<tool_support::Command<int>> commands;
  tool_support::Program<int> program;
};

const Described& described() {
  static const Described program = [] {
    Described made;
    for (std::size_t index = 0; index < rows().size(); ++index) {
      // The id must stay the row's index, because run_command looks the row up by it: the first
      // row, pull, gets 0 and serve gets 1.
      made.commands.push_back({static_cast<int>(index), rows()[index].text});
    }
    made.program = tool_support::Program<int>{
        .name = "service-sync shopify",
        .about =
            "Brings a Shopify store's orders into a store file's cards, through the Admin\n"
            "GraphQL API. The shop's credentials come from the secret stores: an Admin API\n"
            "access token under encfile:shopify/token, or the app's client id and secret\n"
            "under encfile:shopify/client_id and encfile:shopify/client_secret, from the\n"
            "system's store first and the secrets file second (--secrets, opened with\n"
            "--key-file, --passphrase-file or SERVICE_SECRETS_PASSPHRASE).",
        .commands = made.commands,
        .version_help = "print the version",
        .after_commands = {},
        .exit_status =
            "Exit status:\n"
            "  0  done\n"
            "  1  the command ran and found what needs attention, such as refused "
            "orders\n"
            "  2  a usage error\n"
            "  3  could not run: the store, the secrets or the shop failed\n"
            "  130  stopped by Ctrl-C"};
    return made;
  }();
  return program;
}

int run_command(const ShopifyInvocation& invocation, std::ostream& out, std::ostream& err) {
  // The index needs no range check as long as the ids come from described(), which numbers exactly
  // the rows of this table.
  return rows()[static_cast<std::size_t>(invocation.command->id)].run(invocation, out, err);
}

}  // namespace

int run_shopify(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const tool_support::Program<int>& program = described().program;
  return run_group(program, args, out, err, run_command);
}

}  // namespace sync_tool
