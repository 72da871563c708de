/*
 * Generates a program's manual page in roff and its bash completion script from tables, and writes
 * one of them to a file. A generator's main passes both finished texts to write_generated, which
 * picks one by its first argument. Text that goes into either format is escaped first, by
 * roff_text for the page and shell_word for word lists in the script. The completion script
 * decides in a fixed order: the command name, then the value of the option just before the cursor,
 * then the command's options or a file name.
 */
#include "tool_support/manual.hpp"

#include <cctype>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "tool_support/outcome.hpp"

namespace tool_support {
namespace {

// Text that roff shows as it is: a backslash is its escape character, and a line that begins
// with a period or an apostrophe would be read as a request.
std::string roff_text(std::string_view text) {
  // `line_start` holds at the very beginning and after each newline, the only places where roff
  // looks for a request. There "\&", which prints nothing, goes before the character: ".db"
  // becomes "\&.db", while "a.db" stays as it is.
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out.append("\\&");
    if (c == '\\') {
      out.append("\\e");
    } else if (c == '-') {
      // A plain hyphen, not roff's minus sign: options must copy and paste as typed.
      out.append("\\-");
    } else {
      out.push_back(c);
    }
    line_start = c == '\n';
  }
  // The text must end its line, because the caller appends the next request directly and roff
  // knows a request only at the start of a line. Empty text stays empty and adds no blank line.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  // toupper is defined only for unsigned char values and EOF, so a negative char has to be
  // converted first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The first sentence of `about`, on one line, for the NAME line that whatis and apropos read.
std::string one_line(std::string_view about) {
  std::string line;
  for (char c : about.substr(
           0, about.find(". ") == std::string_view::npos ? about.size() : about.find(". "))) {
    line.push_back(c == '\n' ? ' ' : c);
  }
  if (!line.empty() && line.back() == '.') line.pop_back();
  return line;
}

// A word of a bash script in single quotes, which bash reads without expanding anything.
std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
    // added and the word opened again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  return out.append("'");
}

}  // namespace

std::string manual_page(std::string_view name, std::string_view summary, std::string_view version,
                        std::span<const ManualSection> sections) {
  std::string page;
  page.append(".TH ").append(upper(name)).append(" 1 \"\" \"service ");
  page.append(version).append("\" \"User Commands\"\n");
  page.append(".SH NAME\n").append(roff_text(std::string(name) + " - " + one_line(summary)));
  for (const ManualSection& section : sections) {
    page.append(".SH ").append(upper(section.heading)).append("\n");
    // Between .nf and .fi roff does not fill lines, so the section keeps its own line breaks and
    // aligned columns.
    page.append(".nf\n").append(roff_text(section.text)).append(".fi\n");
  }
  return page;
}

std::string bash_completion(std::string_view program, std::span<const CompletionCommand> commands) {
  // Characters other than letters and digits become underscores to give a plain function name:
  // my-tool yields _my_tool. The `complete` line at the end must name the same function.
  std::string function = "_";
  for (char c : program) function.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');

  std::string command_words;
  for (const CompletionCommand& command : commands) {
    command_words.append(command.name).append(" ");
  }
  command_words.append("--help --version");

  std::string script;
  script.append("# bash completion for ").append(program);
  script.append(", made from its command table by the build.\n");
  script.append(function).append("() {\n");
  script.append("  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n");
  script.append("  COMPREPLY=()\n");
  script.append("  if [[ $COMP_CWORD -eq 1 ]]; then\n");
  script.append("    mapfile -t COMPREPLY < <(compgen -W ").append(shell_word(command_words));
  script.append(" -- \"$cur\")\n    return\n  fi\n");

  // The value after an option that takes one: its choices, or a file name.
  std::set<std::string> choices_done;
  // `values` collects whole case branches for options with fixed choices; `plain_values` collects
  // the names of those completed with file names, which share one branch.
  std::string values;
  std::string plain_values;
  for (const CompletionCommand& command : commands) {
    for (const OptionSpec& option : command.options) {
      // The script looks only at the previous word, not at the command, so an option name gets one
      // branch. Where several commands take a value for the same option, the first in the table
      // decides its choices. A use without a value is passed over before the insert and does not
      // claim the name.
      if (option.value.empty() || !choices_done.insert(std::string(option.name)).second) continue;
      // An explicit choice list wins; otherwise a value written with bars, such as "json|text", is
      // itself the list and becomes the words "json text". Any other value is completed as a file
      // name.
      const std::string_view choices = !option.choices.empty() ? option.choices
                                       : option.value.find('|') != std::string_view::npos
                                           ? option.value
                                           : std::string_view();
      if (!choices.empty()) {
        std::string words(choices);
        for (char& c : words) {
          if (c == '|') c = ' ';
        }
        values.append("    ").append(option.name).append(") mapfile -t COMPREPLY < <(compgen -W ");
        values.append(shell_word(words)).append(" -- \"$cur\"); return ;;\n");
      } else {
        // Bars separate the alternatives of a case pattern, as in "--input|--output)".
        if (!plain_values.empty()) plain_values.append("|");
        plain_values.append(option.name);
      }
    }
  }
  if (!values.empty() || !plain_values.empty()) {
    script.append("  case $prev in\n").append(values);
    if (!plain_values.empty()) {
      script.append("    ").append(plain_values);
      script.append(") mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); return ;;\n");
    }
    script.append("  esac\n");
  }

  // This comes after the value branches, which return, so a word that follows an option with a
  // value is not completed as an option. An unknown command gets no suggestions.
  script.append("  local options=\n  case ${COMP_WORDS[1]} in\n");
  for (const CompletionCommand& command : commands) {
    std::string words;
    for (const OptionSpec& option : command.options) words.append(option.name).append(" ");
    words.append("--help");
    script.append("    ").append(command.name).append(") options=").append(shell_word(words));
    script.append(" ;;\n");
  }
  script.append("    *) return ;;\n  esac\n");
  script.append("  if [[ $cur == -* ]]; then\n");
  script.append("    mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n");
  // One name a line: a file name may hold spaces, which word splitting would cut.
  script.append("  else\n    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n  fi\n}\n");
  // With "-o filenames" bash treats the replies as file names: it quotes special characters and
  // adds a slash to directories.
  script.append("complete -o filenames -F ").append(function).append(" ").append(program);
  return script.append("\n");
}

int write_generated(int argc, char** argv, const std::string& man, const std::string& bash) {
  // argv[1] and argv[2] are read only once argc is known to be 3; any other count leaves `kind`
  // empty and ends in the usage message. So does asking for a kind whose text the caller left
  // empty.
  const std::string kind = argc == 3 ? argv[1] : "";
  const std::string& text = kind == "man" ? man : bash;
  if ((kind != "man" && kind != "bash") || text.empty()) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "generator") << " man|bash FILE\n";
    return kExitUsage;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out << text;
  // Closing before the check matters: buffered bytes may reach the disk only here, and a failed
  // close sets the stream's error state.
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[2] << '\n';
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace tool_support
