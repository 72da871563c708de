// A program's manual page and bash completion, made from the same command table as its --help,
// so that neither can say something that the program does not do.
//
//   std::cout << tool_support::manual_page(program(), "0.1.0");   // roff, for man(1)
//   std::cout << tool_support::bash_completion(program());        // a script for bash
//
// The build runs a small generator for each program and installs what it writes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tool_support/command_line.hpp"

namespace tool_support {

// One section of a manual page: a heading, then text shown as it is (help texts are laid out
// for a terminal already).
struct ManualSection {
  std::string heading;
  std::string text;
};

// A section-1 manual page: NAME (`name` and the first sentence of `summary`), then `sections` in
// order.
[[nodiscard]] std::string manual_page(std::string_view name, std::string_view summary,
                                      std::string_view version,
                                      std::span<const ManualSection> sections);

// What bash completion needs of one command.
struct CompletionCommand {
  std::string_view name;
  std::vector<OptionSpec> options;
};

// A bash completion script for `program`: its commands as the first word, each command's options
// (and -h, --help), the values of an option whose value reads "a|b|c", and file names otherwise.
[[nodiscard]] std::string bash_completion(std::string_view program,
                                          std::span<const CompletionCommand> commands);

template <class Id>
[[nodiscard]] std::string manual_page(const Program<Id>& program, std::string_view version) {
  std::vector<ManualSection> sections;
  sections.push_back({"DESCRIPTION", program_help(program)});
  std::string commands;
  for (const Command<Id>& command : program.commands) {
    if (!commands.empty()) commands.append("\n");
    commands.append(command_help(program.name, command.text));
  }
  sections.push_back({"COMMANDS", commands});
  return manual_page(program.name, program.about, version, sections);
}

template <class Id>
[[nodiscard]] std::string bash_completion(const Program<Id>& program) {
  std::vector<CompletionCommand> commands;
  for (const Command<Id>& command : program.commands) {
    commands.push_back({command.text.name, command.text.options});
  }
  return bash_completion(program.name, commands);
}

// The main of a build-time generator: `GENERATOR man FILE` writes `man`, `GENERATOR bash FILE`
// writes `bash` (when given). Returns the exit status.
int write_generated(int argc, char** argv, const std::string& man, const std::string& bash = {});

}  // namespace tool_support
