// A progress bar for a person who waits at a terminal, and Ctrl-C as a request to stop cleanly.
//
//   tool_support::StopRequest stop;  // from here on, Ctrl-C sets a flag instead of killing
//   tool_support::ProgressBar bar(std::cerr, tool_support::is_terminal(2), total_bytes);
//   while (!stop.requested() && more()) {
//     bar.update(bytes_done, tool_support::count_of(items, "order"));
//   }
//   bar.clear();  // also before any other line goes to the same terminal
//   if (stop.requested()) return tool_support::kExitInterrupted;  // after saying what was done
//
// The bar is one line, redrawn in place at most ten times a second and always narrower than the
// terminal (read when the bar starts and again whenever the terminal is resized), so that it never
// wraps onto a line of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tool_support {

// Whether file descriptor `fd` (0, 1 or 2) is a terminal.
[[nodiscard]] bool is_terminal(int fd);

// The width in columns of the terminal on `fd`; else COLUMNS from the environment; else 80.
[[nodiscard]] std::size_t terminal_columns(int fd);

// The bar's line for a terminal `columns` wide: "[####......] 42%  LABEL", made narrower (a
// shorter bar, then no bar, then a cut label) until it is shorter than `columns`.
[[nodiscard]] std::string progress_line(std::size_t columns, std::uint64_t done,
                                        std::uint64_t total, std::string_view label);

class ProgressBar {
 public:
  // Draws on `out`, which shows on the terminal `fd`, only when `shown`; `total` is what `done`
  // reaches at the end (0 when unknown).
  ProgressBar(std::ostream& out, bool shown, std::uint64_t total, int fd = 2);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();

  void update(std::uint64_t done, std::string_view label);
  // Takes the bar off the line; the next update draws it again.
  void clear();

 private:
  std::ostream& out_;
  bool shown_;
  std::uint64_t total_;
  int fd_;
  std::size_t columns_;
  std::size_t drawn_ = 0;  // the length of the line on the terminal; 0 when none is
  std::chrono::steady_clock::time_point last_;
  bool watching_resize_ = false;
};

// While one is alive, SIGINT (Ctrl-C) asks the program to stop instead of ending it: the work
// polls requested() between steps and winds down. A second Ctrl-C ends the program as usual, so
// that work blocked in a read can still be stopped.
class StopRequest {
 public:
  StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;
  ~StopRequest();

  [[nodiscard]] bool requested() const;
};

}  // namespace tool_support
