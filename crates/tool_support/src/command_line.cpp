/*
 * Builds the text a command-line program shows its user: usage lines, the help of one command or
 * of the whole program, and the complaint about missing or surplus operands. Names, operands and
 * options come from the caller's command table, so usage and help read the same entries. Help is
 * laid out in two passes: the heads are measured first, then padded to one width, so that the
 * descriptions form a column. The functions keep no state and print nothing; each returns its
 * result to the caller.
 */
#include "tool_support/command_line.hpp"

namespace tool_support {
namespace {

// The two lines of the program's help for -h and --version, and the width of a head before it.
constexpr std::string_view kHelpOption = "-h, --help";
constexpr std::size_t kProgramColumn = 18;

// `help` with its later lines indented to `column`, under its first.
std::string indented(std::string_view help, std::size_t column) {
  // When no newline is left, `end` is npos and `end - start` is far too long a count, which substr
  // cuts to what remains. With a column of 4, "a\nb" becomes "a", a newline, four spaces and "b";
  // nothing follows the last line.
  std::string text;
  for (std::size_t start = 0;;) {
    const std::size_t end = help.find('\n', start);
    text.append(help.substr(start, end - start));
    if (end == std::string_view::npos) return text;
    text.append("\n").append(column, ' ');
    start = end + 1;
  }
}

std::string option_head(const OptionSpec& option) {
  std::string head(option.name);
  if (!option.value.empty()) head.append(" ").append(option.value);
  return head;
}

std::string command_head(const CommandText& command) {
  std::string head(command.name);
  for (std::string_view operand : command.operands) head.append(" ").append(operand);
  return head;
}

}  // namespace

// Built by appending: GCC 12 at -O3 misreads a literal added to a temporary as an overlapping copy
// (-Wrestrict).
std::string in_quotes(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.append("'").append(text).append("'");
  return quoted;
}

// Width is counted in bytes. A text already that wide comes back uncut and without a space after
// it, which is why the callers measure their longest head and add 2.
std::string padded(std::string_view text, std::size_t width) {
  std::string result(text);
  if (result.size() < width) result.append(width - result.size(), ' ');
  return result;
}

// Going through char8_t makes the path read the bytes as UTF-8 on Windows too, where a plain char
// string would be read in the system's code page.
std::filesystem::path path_from_argument(const std::string& text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string usage_line(std::string_view program, const CommandText& command) {
  std::string line = "Usage: ";
  line.append(program).append(" ").append(command.name);
  for (const OptionSpec& option : command.options) {
    line.append(" [").append(option_head(option)).append("]");
  }
  // Operands are printed as the table spells them: the brackets around an optional one are part of
  // its name, and operand_mismatch tells it from a required one by them.
  for (std::string_view operand : command.operands) line.append(" ").append(operand);
  return line.append("\n");
}

std::string command_help(std::string_view program, const CommandText& command) {
  // Starts at 12, the 10 characters of the help option and a gap of 2, and grows with the longest
  // option head: a head of 22 gives 24. Later help lines then go to column 26, since each entry
  // opens with two spaces.
  std::size_t width = kHelpOption.size() + 2;
  for (const OptionSpec& option : command.options) {
    width = std::max(width, option_head(option).size() + 2);
  }
  std::string text = usage_line(program, command);
  text.append("\n").append(command.details).append("\n\nOptions:\n");
  for (const OptionSpec& option : command.options) {
    text.append("  ").append(padded(option_head(option), width));
    text.append(indented(option.help, width + 2)).append("\n");
  }
  return text.append("  ").append(padded(kHelpOption, width)).append("print this help\n");
}

std::optional<std::string> operand_mismatch(std::span<const std::string_view> operands,
                                            std::span<const std::string> given) {
  // Required operands must come before optional ones, because the count given is also the index of
  // the first one missing. For FILE, DEST and [NAME], one argument gives "missing DEST", two or
  // three fit, and a fourth is reported as unexpected.
  const auto required = static_cast<std::size_t>(std::ranges::count_if(
      operands, [](std::string_view name) { return !name.starts_with('['); }));
  if (given.size() < required) return "missing " + std::string(operands[given.size()]);
  if (given.size() > operands.size()) {
    return "unexpected argument " + in_quotes(given[operands.size()]);
  }
  return std::nullopt;
}

namespace detail {

bool is_help(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

std::string program_help(std::string_view program, std::string_view about,
                         std::span<const CommandText* const> commands,
                         std::string_view version_help, std::string_view after_commands,
                         std::string_view exit_status) {
  std::string text = "Usage: ";
  text.append(program).append(" COMMAND [OPTIONS] ARGS...\n       ");
  text.append(program).append(" --version\n\n");
  text.append(about).append("\n\nCommands:\n");
  // A long command head widens only the command list; the options further down stay at
  // kProgramColumn.
  std::size_t width = kProgramColumn;
  for (const CommandText* command : commands) {
    width = std::max(width, command_head(*command).size() + 2);
  }
  for (const CommandText* command : commands) {
    text.append("  ").append(padded(command_head(*command), width));
    text.append(command->summary).append("\n");
  }
  if (!after_commands.empty()) text.append("\n").append(after_commands).append("\n");
  text.append("\nOptions:\n");
  text.append("  ").append(padded(kHelpOption, kProgramColumn));
  text.append("print this help; after a command, that command's help\n");
  text.append("  ").append(padded("--version", kProgramColumn)).append(version_help).append("\n");
  if (!exit_status.empty()) text.append("\n").append(exit_status).append("\n");
  return text;
}

std::string short_usage(std::string_view program, std::span<const CommandText* const> commands) {
  std::string text = "Usage: ";
  text.append(program).append(" COMMAND [OPTIONS] ARGS...\nCommands: ");
  for (const CommandText* command : commands) {
    // The separator goes before every entry but the first, which is recognised by its pointer. An
    // empty table skips the loop, so front() is not called on an empty span.
    if (command != commands.front()) text.append(", ");
    text.append(command->name);
  }
  return text.append("\nRun '").append(program).append(" --help' for more.\n");
}

}  // namespace detail
}  // namespace tool_support
