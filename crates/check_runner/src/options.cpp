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
  bool repeatable;
  OptionId id;
};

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

const OptionSpec* find_short(char name) {
  auto found = std::ranges::find(kOptions, name, &OptionSpec::short_name);
  return found == kOptions.end() ? nullptr : &*found;
}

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

  auto note = [&](const OptionSpec& option, std::optional<std::string_view> inline_value,
                  std::size_t& index) -> std::expected<void, std::string> {
    if (!option.repeatable && !seen.insert(option.id).second) {
      return std::unexpected("Option '" + std::string(option.long_name) + "' given more than once");
    }
    std::string_view value;
    if (option.takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (index + 1 < args.size()) {
        value = args[++index];
      } else {
        return std::unexpected("Argument to option '" + std::string(option.long_name) +
                               "' missing");
      }
    } else if (inline_value) {
      return std::unexpected("Option '" + std::string(option.long_name) +
                             "' does not take an argument");
    }
    given.emplace_back(&option, value);
    return {};
  };

  for (std::size_t index = 0; index < args.size(); ++index) {
    std::string_view arg = args[index];
    if (arg == "--") {
      for (++index; index < args.size(); ++index) options.filters.emplace_back(args[index]);
      break;
    }
    if (arg.starts_with("--")) {
      std::string_view body = arg.substr(2);
      std::optional<std::string_view> inline_value;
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
      for (char name : arg.substr(1)) {
        const OptionSpec* option = find_short(name);
        if (option == nullptr) {
          return std::unexpected("Unrecognized option: '" + std::string(1, name) + "'");
        }
        if (auto noted = note(*option, std::nullopt, index); !noted) {
          return std::unexpected(noted.error());
        }
      }
    } else {
      options.filters.emplace_back(arg);
    }
  }

  for (const auto& [option, value] : given) {
    if (auto applied = apply(options, *option, value); !applied) {
      return std::unexpected(applied.error());
    }
  }
  return options;
}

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
