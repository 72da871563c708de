#include "tool_support/progress.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tool_support {
namespace {

constexpr std::size_t kDefaultColumns = 80;
constexpr std::size_t kLongestBar = 30;
constexpr std::size_t kShortestBar = 5;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Set by the signal handlers, read by the work between its steps.
volatile std::sig_atomic_t resized = 0;
volatile std::sig_atomic_t stop_requested = 0;

std::size_t columns_from_environment() {
  const char* text = std::getenv("COLUMNS");
  if (text == nullptr) return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value > 0 ? static_cast<std::size_t>(value) : 0;
}

#ifndef _WIN32
struct sigaction previous_resize_action {};
struct sigaction previous_interrupt_action {};

extern "C" void on_resize(int) {
  resized = 1;
}
extern "C" void on_interrupt(int) {
  stop_requested = 1;
}
#else
extern "C" void on_interrupt(int) {
  stop_requested = 1;
  // Windows resets the handler before calling it; the default one ends the program on the next.
}
#endif

}  // namespace

bool is_terminal(int fd) {
#ifdef _WIN32
  return _isatty(fd) != 0;
#else
  return isatty(fd) != 0;
#endif
}

std::size_t terminal_columns(int fd) {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  const DWORD which = fd == 1 ? STD_OUTPUT_HANDLE : fd == 0 ? STD_INPUT_HANDLE : STD_ERROR_HANDLE;
  if (GetConsoleScreenBufferInfo(GetStdHandle(which), &info) != 0) {
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 0) return static_cast<std::size_t>(width);
  }
#else
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  const std::size_t from_environment = columns_from_environment();
  return from_environment != 0 ? from_environment : kDefaultColumns;
}

std::string progress_line(std::size_t columns, std::uint64_t done, std::uint64_t total,
                          std::string_view label) {
  // A line as wide as the terminal leaves the cursor past its last column, where some terminals
  // wrap already: one column stays free.
  const std::size_t room = columns > 1 ? columns - 1 : 0;
  const double share =
      total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  std::string text = std::to_string(static_cast<int>(share * 100)) + "%";
  if (!label.empty()) text.append("  ").append(label);
  // "[" + bar + "] " + text
  if (text.size() + 3 + kShortestBar <= room) {
    const std::size_t width = std::min(kLongestBar, room - text.size() - 3);
    const auto filled = static_cast<std::size_t>(share * static_cast<double>(width));
    return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] " + text;
  }
  if (text.size() > room) text.resize(room);
  return text;
}

ProgressBar::ProgressBar(std::ostream& out, bool shown, std::uint64_t total, int fd)
    : out_(out), shown_(shown), total_(total), fd_(fd), columns_(shown ? terminal_columns(fd) : 0) {
#ifndef _WIN32
  if (shown_) {
    struct sigaction action {};
    action.sa_handler = on_resize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    watching_resize_ = sigaction(SIGWINCH, &action, &previous_resize_action) == 0;
    resized = 0;
  }
#endif
}

ProgressBar::~ProgressBar() {
  clear();
#ifndef _WIN32
  if (watching_resize_) sigaction(SIGWINCH, &previous_resize_action, nullptr);
#endif
}

void ProgressBar::update(std::uint64_t done, std::string_view label) {
  if (!shown_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool was_resized = resized != 0;
  if (was_resized) {
    resized = 0;
    columns_ = terminal_columns(fd_);
  } else if (drawn_ != 0 && now - last_ < kRedrawInterval) {
    return;
  }
  last_ = now;
  const std::string line = progress_line(columns_, done, total_, label);
  std::string text = "\r";
#ifdef _WIN32
  // The console may not take escape sequences: what the new line does not cover is blanked.
  text += line;
  if (line.size() < drawn_) text.append(drawn_ - line.size(), ' ').append("\r").append(line);
#else
  // Erasing to the end of the line also takes away what was left of a longer line drawn before
  // the terminal narrowed.
  text.append(line).append("\x1b[K");
#endif
  out_ << text << std::flush;
  drawn_ = std::max<std::size_t>(line.size(), 1);
}

void ProgressBar::clear() {
  if (drawn_ == 0) return;
#ifdef _WIN32
  out_ << "\r" << std::string(std::min(drawn_, columns_ > 0 ? columns_ - 1 : 0), ' ') << "\r";
#else
  out_ << "\r\x1b[K";
#endif
  out_ << std::flush;
  drawn_ = 0;
}

StopRequest::StopRequest() {
  stop_requested = 0;
#ifdef _WIN32
  std::signal(SIGINT, on_interrupt);
#else
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // One request only: the next Ctrl-C meets the handler there was before.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &action, &previous_interrupt_action);
#endif
}

StopRequest::~StopRequest() {
#ifdef _WIN32
  std::signal(SIGINT, SIG_DFL);
#else
  sigaction(SIGINT, &previous_interrupt_action, nullptr);
#endif
}

bool StopRequest::requested() const {
  return stop_requested != 0;
}

}  // namespace tool_support
