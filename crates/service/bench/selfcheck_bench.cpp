// The whole self-check run as a user starts it: the built service-selfcheck as a child process,
// on two threads ("lib") beside one thread ("one_thread"), timed from spawn to exit, with the
// child's peak resident memory as the counter peak_MiB. The run must pass, or the row fails.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "harness.hpp"

extern char** environ;

namespace service::bench {
namespace {

// The peak resident size of a process that has not exited yet, in KiB; 0 when unknown.
long peak_kib(pid_t process) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  std::string field;
  while (status >> field) {
    long kib = 0;
    if (field == "VmHWM:" && status >> kib) return kib;
  }
  return 0;
}

// Runs the self-check with `threads` threads, its report going to /dev/null; false when it could
// not be started or did not pass. The peak memory is read from /proc when the child is about to
// exit (a ptrace exit stop), because a spawned child's rusage also counts the memory of this
// process, which the child shared until its exec. `peak` stays 0 where tracing is refused.
bool run_selfcheck(const char* threads, long& peak) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = SERVICE_SELFCHECK_PATH;
  std::string option = "--test-threads";
  std::string count = threads;
  char* argv[] = {program.data(), option.data(), count.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
  int status = 0;
  while (true) {
    if (waitpid(child, &status, 0) != child) return false;
    if (!WIFSTOPPED(status)) break;
    int pass_on = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak = peak_kib(child);
    } else {
      pass_on = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(pass_on)));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void selfcheck_run(benchmark::State& state, const char* threads) {
  long peak = 0;
  for (auto _ : state) {
    if (!run_selfcheck(threads, peak)) {
      state.SkipWithError("service-selfcheck did not pass");
      break;
    }
  }
  if (peak > 0) state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}

// A run takes tens of milliseconds, so a block of 20 ms would hold a single run.
BENCHMARK_CAPTURE(selfcheck_run, two_threads, "2")
    ->Name("selfcheck_run/lib")
    ->UseRealTime()
    ->MinTime(0.1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(selfcheck_run, one_thread, "1")
    ->Name("selfcheck_run/one_thread")
    ->UseRealTime()
    ->MinTime(0.1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace service::bench
