// The whole self-check run as a user starts it: the built service-selfcheck as a child process,
// on two threads ("lib") beside one thread ("one_thread"), timed from spawn to exit, with the
// child's peak resident memory as the counter peak_MiB. The run must pass, or the row fails.
//
// Where the system allows it, the child runs at a real-time priority (the label says which): on
// a machine shared with other work, that keeps the others from standing between the run and the
// cores, so that its wall time is its own, as CPU time is for the benchmarks in this process.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>

#include <cerrno>
#include <string>

#include "child_peak.hpp"
#include "harness.hpp"

extern char** environ;

namespace service::bench {
namespace {

// Starts the self-check with `threads` threads, its report going to /dev/null, at a real-time
// priority while `realtime` holds; a refusal of that priority clears `realtime` and starts it at
// the normal one. The child's id, or 0 when it could not be started.
pid_t spawn_selfcheck(const char* threads, bool& realtime) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (realtime) {
    sched_param priority{};
    priority.sched_priority = 10;
    posix_spawnattr_setschedpolicy(&attributes, SCHED_FIFO);
    posix_spawnattr_setschedparam(&attributes, &priority);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER);
  }
  std::string program = SERVICE_SELFCHECK_PATH;
  std::string option = "--test-threads";
  std::string count = threads;
  char* argv[] = {program.data(), option.data(), count.data(), nullptr};
  pid_t child = 0;
  int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned == EPERM && realtime) {
    realtime = false;
    spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? child : 0;
}

// Runs the self-check; false when it could not be started or did not pass. `peak` as
// wait_reporting_peak reads it.
bool run_selfcheck(const char* threads, bool& realtime, long& peak) {
  const pid_t child = spawn_selfcheck(threads, realtime);
  if (child == 0) return false;
  return wait_reporting_peak(child, peak);
}

void selfcheck_run(benchmark::State& state, const char* threads) {
  static bool realtime = true;  // until the system refuses it once
  long peak = 0;
  for (auto _ : state) {
    if (!run_selfcheck(threads, realtime, peak)) {
      state.SkipWithError("service-selfcheck did not pass");
      break;
    }
  }
  if (peak > 0) state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
  state.SetLabel(realtime ? "real-time priority" : "normal priority");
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
