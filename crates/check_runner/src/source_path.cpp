/*
 * Cuts a root prefix off a path by comparing folded characters, so that the kind of separator does
 * not decide the match.
 */
#include "source_path.hpp"

#include <algorithm>

namespace check_runner {
namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

char folded(char c) {
  if (c == '\\') return '/';
#ifdef _WIN32
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
#endif
  return c;
}

}  // namespace

std::string relative_source_path(std::string_view path, std::string_view root) {
  while (!root.empty() && is_separator(root.back())) root.remove_suffix(1);
  // The size test comes first and keeps path[root.size()] and std::equal in bounds. Root "/r/" is
  // trimmed to "/r": "/r/a.cpp" gives "a.cpp", "/rest/a.cpp" stays whole.
  if (root.empty() || path.size() <= root.size() + 1 || !is_separator(path[root.size()]) ||
      !std::equal(root.begin(), root.end(), path.begin(),
                  [](char a, char b) { return folded(a) == folded(b); })) {
    return std::string(path);
  }
  std::string relative(path.substr(root.size() + 1));
  std::ranges::replace(relative, '\\', '/');
  return relative;
}

std::string_view source_root() noexcept {
  return CHECK_RUNNER_SOURCE_ROOT;
}

}  // namespace check_runner
