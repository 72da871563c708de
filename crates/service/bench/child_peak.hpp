// The peak memory of a child process that a benchmark starts (POSIX only). The peak is read from
// /proc when the child is about to exit (a ptrace exit stop), because a spawned child's rusage
// also counts the memory of the benchmark's process, which the child shared until its exec.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace service::bench {

// The peak resident size of a process that has not exited yet, in KiB; 0 when unknown.
inline long peak_kib(pid_t process) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  std::string field;
  while (status >> field) {
    long kib = 0;
    if (field == "VmHWM:" && status >> kib) return kib;
  }
  return 0;
}

// Waits for `child` to end, reading its peak resident size into `peak` (KiB) at its exit stop
// and passing every other signal on; `peak` stays 0 where tracing is refused. True when the
// child exited with status 0.
inline bool wait_reporting_peak(pid_t child, long& peak) {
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

// Runs `args` (the program first) with its output and errors discarded, as wait_reporting_peak
// does; false when it could not start or did not succeed.
inline bool run_reporting_peak(std::vector<std::string> args, long& peak) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  return wait_reporting_peak(child, peak);
}

// The counter peak_MiB of a benchmark whose child's peak was `peak` KiB, when it was read.
inline void count_peak(benchmark::State& state, long peak) {
  if (peak > 0) state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}

}  // namespace service::bench
