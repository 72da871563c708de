#include "interruption.hpp"

#include <csignal>

namespace sync_tool {
namespace {

// Set from a signal handler and read by other threads: it must be lock-free.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

struct sigaction previous_interrupt {};
struct sigaction previous_terminate {};

extern "C" void on_signal(int) {
  interrupted.store(true);
}

}  // namespace

Interruption::Interruption() {
  interrupted.store(false);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // One request only: the next signal meets the action there was before.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &action, &previous_interrupt);
  sigaction(SIGTERM, &action, &previous_terminate);
}

Interruption::~Interruption() {
  sigaction(SIGINT, &previous_interrupt, nullptr);
  sigaction(SIGTERM, &previous_terminate, nullptr);
}

const std::atomic<bool>* Interruption::flag() const noexcept {
  return &interrupted;
}

bool Interruption::requested() const noexcept {
  return interrupted.load();
}

}  // namespace sync_tool
