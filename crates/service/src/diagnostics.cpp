#include "service/diagnostics.hpp"

#include <cstdio>
#include <string>

namespace service {
namespace {
thread_local WarningSink current_sink = nullptr;
}  // namespace

void warn(std::string_view line) {
  // One buffer, one write: lines from several threads must not interleave.
  std::string whole(line);
  whole += '\n';
  if (current_sink != nullptr) {
    current_sink(whole);
  } else {
    std::fwrite(whole.data(), 1, whole.size(), stderr);
  }
}

ScopedWarningSink::ScopedWarningSink(WarningSink sink) noexcept : previous_(current_sink) {
  current_sink = sink;
}

ScopedWarningSink::~ScopedWarningSink() {
  current_sink = previous_;
}

}  // namespace service
