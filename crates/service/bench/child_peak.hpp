// The peak memory of a child process that a benchmark starts (POSIX only). The peak is read from
// /proc when the child is about to exit (a ptrace exit stop), because a spawned child's rusage
// also counts the memory of the benchmark's process, which the child shared until its exec.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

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

}  // namespace service::bench
