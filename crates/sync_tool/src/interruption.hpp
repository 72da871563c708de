// Ctrl-C (SIGINT) and SIGTERM as a request to stop cleanly, for work that waits in HTTP
// transfers: the flag is an atomic that the transfers poll from the thread they run on, which
// the signal handler may set from any thread.
//
//   Interruption interruption;  // from here on, the first SIGINT or SIGTERM sets the flag
//   auto client = admin::AdminClient::open({... .cancel = interruption.flag()}, ...);
//   ...
//   if (interruption.requested()) return tool_support::kExitInterrupted;
//
// A second signal ends the program as usual, so that work that does not poll can still be
// stopped. One object at a time.
#pragma once

#include <atomic>

namespace sync_tool {

class Interruption {
 public:
  Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;
  ~Interruption();

  [[nodiscard]] const std::atomic<bool>* flag() const noexcept;
  [[nodiscard]] bool requested() const noexcept;
};

}  // namespace sync_tool
