// The command line that the project's programs share: a command, its options and its operands,
// read the same way everywhere, with the help and the usage errors worded alike.
//
//   constexpr tool_support::OptionSpec kJson{"--json", "", "print one JSON document"};
//   const std::array<tool_support::Command<CommandId>, 1> commands{{
//       {CommandId::Info, {"info", {"FILE"}, {kJson}, "one line", "the command's own help"}}}};
//   const tool_support::Program<CommandId> program{"service-store", "What it does.", commands};
//   const auto line = tool_support::parse(program, args);  // Invocation, help, version or error
//
// Options come anywhere after the command, as `--name`, `--name VALUE` or `--name=VALUE`, each
// at most once; "--" makes every later argument an operand, and a lone "-" is one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tool_support {

// An option of a command: a flag, or one that takes a value.
struct OptionSpec {
  std::string_view name;   // such as "--key-file"
  std::string_view value;  // the value's name in the help, such as "PATH"; empty for a flag
  std::string_view help;   // its line in the command's help
  // The words the value may be, separated by '|', where the value's name does not list them
  // itself (as "system|file" does): what a shell completes after the option.
  std::string_view choices = {};
};

// What the help and the parser know of a command.
struct CommandText {
  std::string_view name;
  std::vector<std::string_view>
      operands;  // an operand in brackets, such as "[PREFIX]", may be left out
  std::vector<OptionSpec> options;
  std::string_view summary;  // its line in the program's help
  std::string_view details;  // its own help, after the usage line
};

// A command and the program's own name for it, by which the program picks what to run.
template <class Id>
struct Command {
  Id id;
  CommandText text;
};

template <class Id>
struct Program {
  std::string_view name;   // such as "service-store"
  std::string_view about;  // the paragraph after the usage lines of the program's help
  std::span<const Command<Id>> commands;
  std::string_view version_help = "print the version";  // the --version line of the help
  std::string_view after_commands;  // a paragraph between the commands and the options
  std::string_view exit_status;     // the help's last paragraph
};

template <class Id>
struct Invocation {
  const Command<Id>* command = nullptr;
  std::vector<std::pair<std::string_view, std::string>> options;  // name and value, as given
  std::vector<std::string> operands;

  [[nodiscard]] bool has(const OptionSpec& option) const { return value(option).has_value(); }
  [[nodiscard]] std::optional<std::string> value(const OptionSpec& option) const {
    for (const auto& [name, text] : options) {
      if (name == option.name) return text;
    }
    return std::nullopt;
  }
};

template <class Id>
struct ShowHelp {
  const Command<Id>* command = nullptr;  // null: the program's help
};
struct ShowVersion {};
template <class Id>
struct UsageError {
  std::string message;
  const Command<Id>* command = nullptr;  // whose usage follows the message; null: the program's
};
template <class Id>
using CommandLine = std::variant<Invocation<Id>, ShowHelp<Id>, ShowVersion, UsageError<Id>>;

// `text` in single quotes, as a usage error quotes an argument.
[[nodiscard]] std::string in_quotes(std::string_view text);

// `text` padded with spaces to `width` bytes.
[[nodiscard]] std::string padded(std::string_view text, std::size_t width);

// The file that a command-line argument names. Arguments arrive as UTF-8 (on Windows through the
// UTF-8 code page of the program's manifest); a path made from a u8string reads them so on every
// platform, where one made from a narrow string would use the legacy code page.
[[nodiscard]] std::filesystem::path path_from_argument(const std::string& text);

[[nodiscard]] std::string usage_line(std::string_view program, const CommandText& command);
[[nodiscard]] std::string command_help(std::string_view program, const CommandText& command);

// Why `given` operands do not fit `operands` (the command's own, or fewer where an option takes
// the place of one); nullopt when they fit.
[[nodiscard]] std::optional<std::string> operand_mismatch(
    std::span<const std::string_view> operands, std::span<const std::string> given);

namespace detail {
[[nodiscard]] std::string program_help(std::string_view program, std::string_view about,
                                       std::span<const CommandText* const> commands,
                                       std::string_view version_help,
                                       std::string_view after_commands,
                                       std::string_view exit_status);
[[nodiscard]] std::string short_usage(std::string_view program,
                                      std::span<const CommandText* const> commands);
[[nodiscard]] bool is_help(std::string_view arg);

template <class Id>
std::vector<const CommandText*> texts(const Program<Id>& program) {
  std::vector<const CommandText*> result;
  for (const Command<Id>& command : program.commands) result.push_back(&command.text);
  return result;
}
}  // namespace detail

template <class Id>
[[nodiscard]] std::string program_help(const Program<Id>& program) {
  return detail::program_help(program.name, program.about, detail::texts(program),
                              program.version_help, program.after_commands, program.exit_status);
}

// What follows the "error: ..." line of a usage error: the command's usage, or the program's.
template <class Id>
[[nodiscard]] std::string short_usage(const Program<Id>& program, const Command<Id>* command) {
  if (command != nullptr) {
    std::string text = usage_line(program.name, command->text);
    text.append("Run '").append(program.name).append(" ").append(command->text.name);
    return text.append(" --help' for more.\n");
  }
  return detail::short_usage(program.name, detail::texts(program));
}

template <class Id>
[[nodiscard]] std::string help(const Program<Id>& program, const ShowHelp<Id>& asked) {
  return asked.command != nullptr ? command_help(program.name, asked.command->text)
                                  : program_help(program);
}

// Reads `args`, the arguments after the program's name. Checks that every option is the
// command's, given once, with a value where it takes one; the operands are checked against the
// command's own, unless `check_operands` is false for a program that decides their number
// itself (then with operand_mismatch).
template <class Id>
[[nodiscard]] CommandLine<Id> parse(const Program<Id>& program, std::span<const std::string> args,
                                    bool check_operands = true) {
  using Error = UsageError<Id>;
  if (args.empty()) return Error{"no command given"};
  const std::string& first = args.front();
  if (detail::is_help(first)) return ShowHelp<Id>{};
  if (first == "--version") {
    if (args.size() > 1) return Error{"unexpected argument " + in_quotes(args[1])};
    return ShowVersion{};
  }
  if (first.starts_with('-')) return Error{"unknown option " + in_quotes(first)};
  const auto found = std::ranges::find_if(
      program.commands, [&](const Command<Id>& command) { return command.text.name == first; });
  if (found == program.commands.end()) return Error{"unknown command " + in_quotes(first)};

  Invocation<Id> invocation{&*found, {}, {}};
  const CommandText& command = found->text;
  const auto refuse = [&](std::string message) { return Error{std::move(message), &*found}; };
  bool options_ended = false;
  for (std::size_t index = 1; index < args.size(); ++index) {
    const std::string& arg = args[index];
    // A lone "-" is a file name; "--" makes every later argument one, so that a file whose name
    // begins with '-' can be named.
    if (options_ended || arg.size() < 2 || !arg.starts_with('-')) {
      invocation.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (detail::is_help(arg)) return ShowHelp<Id>{&*found};
    const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
    const auto option = std::ranges::find(command.options, name, &OptionSpec::name);
    if (option == command.options.end()) {
      return refuse(std::string(command.name) + " has no option " + in_quotes(name));
    }
    if (invocation.has(*option)) return refuse(std::string(option->name) + " given twice");
    std::string value;
    if (option->value.empty()) {
      if (name.size() != arg.size()) return refuse(std::string(option->name) + " takes no value");
    } else if (name.size() != arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (index + 1 < args.size()) {
      value = args[++index];
    }
    if (!option->value.empty() && value.empty()) {
      return refuse(std::string(option->name) + " needs a " + std::string(option->value));
    }
    invocation.options.emplace_back(option->name, std::move(value));
  }
  if (check_operands) {
    if (auto mismatch = operand_mismatch(command.operands, invocation.operands)) {
      return refuse(std::move(*mismatch));
    }
  }
  return invocation;
}

}  // namespace tool_support
