// The runner's command line: the input split at NUL bytes into arguments, as argv would hold them.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "options.hpp"
#include "unicode.hpp"

using check_runner::parse_options;
using check_runner::parse_thread_count;
using check_runner::ThreadCountSource;
using service::detail::is_valid_utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    args.push_back(input.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  auto options = parse_options(args);
  if (options) {
    FUZZ_CHECK(options->filters.size() + options->skips.size() <= args.size());
    FUZZ_CHECK(!options->test_threads || *options->test_threads > 0);
  } else {
    FUZZ_CHECK(!options.error().empty());
    // A refusal echoes what it names whole, never part of a character.
    if (is_valid_utf8(input)) FUZZ_CHECK(is_valid_utf8(options.error()));
  }
  for (std::string_view arg : args) {
    auto count = parse_thread_count(arg, ThreadCountSource::Environment);
    FUZZ_CHECK(!count || *count > 0);
  }
  return 0;
}
