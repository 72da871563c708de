// The runner's command line, parsed into plain values.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace check_runner {

enum class ColorChoice { Auto, Always, Never };

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skips;
  bool exact = false;
  bool list = false;
  bool nocapture = false;
  bool show_output = false;
  bool quiet = false;
  bool ignored = false;
  bool include_ignored = false;
  bool help = false;
  ColorChoice color = ColorChoice::Auto;
  std::optional<std::size_t> test_threads;
};

// Refusals come back as the message that follows "error: ".
[[nodiscard]] std::expected<Options, std::string> parse_options(
    std::span<const std::string_view> args);

// Where a thread count came from; a refusal names that place.
enum class ThreadCountSource { CommandLine, Environment };

// The name of the environment variable that gives the thread count when the option does not.
inline constexpr std::string_view kThreadCountVariable = "SELFCHECK_TEST_THREADS";

// A thread count from the command line or the environment; both refuse 0 and non-numbers.
[[nodiscard]] std::expected<std::size_t, std::string> parse_thread_count(
    std::string_view text, ThreadCountSource source = ThreadCountSource::CommandLine);

[[nodiscard]] std::string_view usage_text();

}  // namespace check_runner
