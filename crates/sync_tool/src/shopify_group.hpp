// The shopify group of service-sync: its commands, each in a source file of its own, and the
// options they share (the shop, the secrets, a test server's address and CA).
//
// To add a command: define `ShopifyCommand shopify_NAME_command()` in its own file, declare it
// here and add it to the list in shopify_group.cpp.
#pragma once

#include <iosfwd>

#include "secret_options.hpp"
#include "tool_support/command_line.hpp"

namespace sync_tool {

// The parsed command line of a shopify command; the id is the command's place in the group.
using ShopifyInvocation = tool_support::Invocation<int>;

struct ShopifyCommand {
  tool_support::CommandText text;
  int (*run)(const ShopifyInvocation& invocation, std::ostream& out, std::ostream& err);
};

// Options every command that talks to a shop takes.
inline constexpr tool_support::OptionSpec kShopOption{
    "--shop", "NAME", "the shop: NAME.myshopify.com (NAME alone, or the whole host name)"};
inline constexpr tool_support::OptionSpec kApiBaseOption{
    "--api-base", "URL",
    "send the shop's requests to URL (https://) instead of https://NAME.myshopify.com"};
inline constexpr tool_support::OptionSpec kCaFileOption{
    "--ca-file", "PATH", "trust the CAs in PATH instead of the system's"};
inline constexpr tool_support::OptionSpec kJsonOption{"--json", "",
                                                      "print the summary as one JSON document"};

// shopify_pull.cpp
[[nodiscard]] ShopifyCommand shopify_pull_command();
// shopify_serve.cpp
[[nodiscard]] ShopifyCommand shopify_serve_command();

}  // namespace sync_tool
