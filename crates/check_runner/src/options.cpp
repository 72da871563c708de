/*
 * Turns the argument list into an Options value in two passes. The first pass looks each option up
 * in kOptions, pairs it with its value and collects the pairs, while plain arguments become
 * filters at once. The second pass hands the pairs to apply, which converts the values and sets
 * the fields. The first refusal ends the parse and comes back as message text, so a caller gets
 * either complete options or one error.
 */
#include "options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

namespace check_runner {
namespace {

enum class OptionId {
  Exact,
  List,
  NoCapture,
  ShowOutput,
  Quiet,
  Ignored,
  IncludeIgnored,
  Help,
  Skip,
  TestThreads,
  Color,
};

struct OptionSpec {
  std::string_view long_name;  // the name used in messages, as written after "--"
  char short_name;             // '\0' when there is none
  bool takes_value;
  // When false, a second use is refused; uses are counted by id, not by spelling.
  bool repeatable;
  OptionId id;
};

// The two spellings of NoCapture share an id, so `--nocapture --no-capture` is refused as a
// repeat. The array size must equal the number of rows: a spare blank row would have an empty long
// name, which `--=x` would then match.
constexpr std::array<OptionSpec, 12> kOptions{{
    {"exact", '\0', false, false, OptionId::Exact},
    {"list", '\0', false, false, OptionId::List},
    {"nocapture", '\0', false, false, OptionId::NoCapture},
    {"no-capture", '\0', false, false, OptionId::NoCapture},
    {"show-output", '\0', false, false, OptionId::ShowOutput},
    {"quiet", 'q', false, false, OptionId::Quiet},
    {"ignored", '\0', false, false, OptionId::Ignored},
    {"include-ignored", '\0', false, false, OptionId::IncludeIgnored},
    {"help", 'h', false, false, OptionId::Help},
    {"skip", '\0', true, true, OptionId::Skip},
    {"test-threads", '\0', true, false, OptionId::TestThreads},
    {"color", '\0', true, false, OptionId::Color},
}};

const OptionSpec* find_long(std::string_view name) {
  auto found = std::ranges::find(kOptions, name, &OptionSpec::long_name);
  return found == kOptions.end() ? nullptr : &*found;
}

const OptionSpec* find_short(std::string_view name) {
  // An option letter is one byte, so a longer name, such as a non-ASCII character, cannot match.
  if (name.size() != 1) return nullptr;
  // Rows without a short name hold '\0'. The names come from C strings in argv, which cannot
  // contain that byte, so those rows do not match.
  auto found = std::ranges::find(kOptions, name.front(), &OptionSpec::short_name);
  return found == kOptions.end() ? nullptr : &*found;
}

// The length of the UTF-8 sequence that starts `text`, or 0 when it does not start with one.
std::size_t utf8_sequence_length(std::string_view text) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The text must not be empty; both callers loop only while bytes remain.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The bounds of the second byte rule out overlong forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // For example, e0 9f bf would be a three-byte form of U+07FF, which fits in two bytes.
    if (lead == 0xe0) low = 0xa0;
    // For example, ed a0 80 would be the surrogate U+D800.
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The size test must come first, as it keeps byte(1) from reading past the end of a cut-off
  // sequence.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// Value is empty for options that take none. Only the thread count and the colour can be refused
// here.
std::expected<void, std::string> apply(Options& options, const OptionSpec& option,
                                       std::string_view value) {
  switch (option.id) {
    case OptionId::Exact: options.exact = true; break;
    case OptionId::List: options.list = true; break;
    case OptionId::NoCapture: options.nocapture = true; break;
    case OptionId::ShowOutput: options.show_output = true; break;
    case OptionId::Quiet: options.quiet = true; break;
    case OptionId::Ignored: options.ignored = true; break;
    case OptionId::IncludeIgnored: options.include_ignored = true; break;
    case OptionId::Help: options.help = true; break;
    case OptionId::Skip: options.skips.emplace_back(value); break;
    case OptionId::TestThreads: {
      // The default source is the command line, so a refusal names --test-threads.
      auto count = parse_thread_count(value);
      if (!count) return std::unexpected(count.error());
      options.test_threads = *count;
      break;
    }
    case OptionId::Color:
      if (value == "auto") {
        options.color = ColorChoice::Auto;
      } else if (value == "always") {
        options.color = ColorChoice::Always;
      } else if (value == "never") {
        options.color = ColorChoice::Never;
      } else {
        return std::unexpected("argument for --color must be auto, always, or never (was " +
                               std::string(value) + ")");
      }
      break;
  }
  return {};
}

}  // namespace

std::expected<std::size_t, std::string> parse_thread_count(std::string_view text,
                                                           ThreadCountSource source) {
  const std::string given = source == ThreadCountSource::Environment
                                ? "value of " + std::string(kThreadCountVariable)
                                : std::string("argument for --test-threads");
  std::size_t count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // The whole text must be digits: "4x" stops before the end, while "", "-1", " 4" and a number
  // too large for size_t set an error. They all get the same message.
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(given + " must be a number > 0");
  }
  if (count == 0) return std::unexpected(given + " must not be 0");
  return count;
}

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  std::set<OptionId> seen;
  // Values are checked only after the whole line is read, so that a repeated or unknown option
  // is reported before a bad value, whatever their order.
  std::vector<std::pair<const OptionSpec*, std::string_view>> given;

  // Checks one use of an option and queues it with its value. The index is taken by reference
  // because a value in the next argument is consumed here, and the caller's loop must then step
  // over it.
  auto note = [&](const OptionSpec& option, std::optional<std::string_view> inline_value,
                  std::size_t& index) -> std::expected<void, std::string> {
    // The insert fails when the id is already present. Repeatable options skip the set altogether.
    if (!option.repeatable && !seen.insert(option.id).second) {
      return std::unexpected("Option '" + std::string(option.long_name) + "' given more than once");
    }
    std::string_view value;
    if (option.takes_value) {
      // An inline value counts as given even when it is empty, so `--color=` is refused later by
      // apply and not as a missing argument.
      if (inline_value) {
        value = *inline_value;
      } else if (index + 1 < args.size()) {
        // The next argument is taken whatever it looks like: `--skip --list` skips names
        // containing "--list" and lists nothing.
        value = args[++index];
      } else {
        return std::unexpected("Argument to option '" + std::string(option.long_name) +
                               "' missing");
      }
    } else if (inline_value) {
      return std::unexpected("Option '" + std::string(option.long_name) +
                             "' does not take an argument");
    }
    // The pointer stays valid because the option is a row of the constant table.
    given.emplace_back(&option, value);
    return {};
  };

  for (std::size_t index = 0; index < args.size(); ++index) {
    std::string_view arg = args[index];
    // After a bare "--" the rest are filters, even those that start with a dash.
    if (arg == "--") {
      for (++index; index < args.size(); ++index) options.filters.emplace_back(args[index]);
      break;
    }
    if (arg.starts_with("--")) {
      std::string_view body = arg.substr(2);
      std::optional<std::string_view> inline_value;
      // Only the first '=' splits, so `--skip=a=b` gives the name "skip" and the value "a=b".
      if (auto equals = body.find('='); equals != std::string_view::npos) {
        inline_value = body.substr(equals + 1);
        body = body.substr(0, equals);
      }
      const OptionSpec* option = find_long(body);
      if (option == nullptr) {
        return std::unexpected("Unrecognized option: '" + std::string(body) + "'");
      }
      if (auto noted = note(*option, inline_value, index); !noted) {
        return std::unexpected(noted.error());
      }
    } else if (arg.size() > 1 && arg.front() == '-') {
      // Short options are characters: an unknown one is echoed whole, never a byte of it. When
      // the text is not UTF-8 there are no characters to tell apart, and the rest is echoed.
      std::string_view names = arg.substr(1);
      const bool text = is_utf8(names);
      while (!names.empty()) {
        // In "-qé" the first turn takes "q" and the second takes both bytes of "é", which is then
        // refused as one character.
        const std::string_view name = names.substr(0, text ? utf8_sequence_length(names) : 1);
        const OptionSpec* option = find_short(name);
        if (option == nullptr) {
          return std::unexpected("Unrecognized option: '" + std::string(text ? name : names) + "'");
        }
        // Short options have no inline form; one that took a value would use the next argument.
        if (auto noted = note(*option, std::nullopt, index); !noted) {
          return std::unexpected(noted.error());
        }
        names.remove_prefix(name.size());
      }
    } else {
      // A lone "-" ends up here as well, because the branch above needs at least one character
      // after the dash.
      options.filters.emplace_back(arg);
    }
  }

  // Values are applied in the order given, so the first bad one is the one reported.
  for (const auto& [option, value] : given) {
    if (auto applied = apply(options, *option, value); !applied) {
      return std::unexpected(applied.error());
    }
  }
  return options;
}

// This text is written by hand and not built from kOptions, so a change to the table has to be
// repeated here.
std::string_view usage_text() {
  return R"(Usage: service-selfcheck [OPTIONS] [FILTERS...]

Runs the check cases whose names contain any FILTER (all cases when none is given).

Options:
        --exact         Select and skip only cases whose name equals a filter
        --skip FILTER   Leave out cases matching FILTER (may be repeated)
        --list          List the selected cases instead of running them
        --test-threads N
                        Run N cases at once (default: SELFCHECK_TEST_THREADS,
                        else the number of processors)
        --nocapture, --no-capture
                        Let case output go straight to the console
        --show-output   Show the captured output of passing cases too
    -q, --quiet         Print one character per case instead of one line
        --color auto|always|never
                        Colour "ok" and "FAILED" (auto: on a terminal, with
                        capture on)
        --ignored       Run only the ignored cases
        --include-ignored
                        Run ignored cases as well
    -h, --help          Print this text

The exit status is 0 when every selected case passed and 101 otherwise.
)";
}

}  // namespace check_runner
