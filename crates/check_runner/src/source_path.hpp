// Source positions in the report name files relative to the repository root, whatever path the
// build handed the compiler: __FILE__ and std::source_location hold that path as given, absolute
// with Ninja, with backslashes under MSVC.
#pragma once

#include <string>
#include <string_view>

namespace check_runner {

// `path` relative to `root` with "/" between its parts, or `path` unchanged when it does not lie
// under `root`. "/" and "\" match each other; on Windows letter case does not count either.
[[nodiscard]] std::string relative_source_path(std::string_view path, std::string_view root);

// The repository root this runner was built from (set by the build), with "/" separators.
[[nodiscard]] std::string_view source_root() noexcept;

}  // namespace check_runner
