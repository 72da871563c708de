/*
 * Switches off core dumps, lifts passphrases out of the environment, and reads secrets from a
 * descriptor or a terminal. The POSIX readers share one pattern: reserve_tail hands out the end of
 * a SecretBuffer, the system writes there directly, and commit counts what arrived, so the bytes
 * pass through no ordinary buffer. The POSIX prompt also shares its terminal state with a signal
 * handler through file-level variables, which are set before the handlers go in and cleared once
 * the former handlers are back.
 */
#include "process_guard.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

namespace secrets_tool {

bool harden_process() noexcept {
#ifdef _WIN32
  return true;
#else
  // Both the soft and the hard limit are zero, so an unprivileged process cannot raise the limit
  // again later.
  const rlimit none{0, 0};
  bool done = ::setrlimit(RLIMIT_CORE, &none) == 0;
#ifdef __linux__
  // The call stands left of &&, so it is made even when setrlimit was refused; `done` still ends
  // up false then.
  done = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && done;
#endif
  return done;
#endif
}

std::optional<SecretBuffer> take_from_environment(const char* name) {
  char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::size_t size = std::strlen(value);
  SecretBuffer kept(std::string_view(value, size));
  // The bytes in the environment block itself, which /proc/PID/environ shows.
  sodium_memzero(value, size);
#ifdef _WIN32
  (void)_putenv_s(name, "");
#else
  (void)::unsetenv(name);
#endif
  return kept;
}

std::expected<SecretBuffer, std::string> read_descriptor(int fd) {
  SecretBuffer read;
  constexpr std::size_t kChunk = 4096;
  for (;;) {
#ifdef _WIN32
    const int got = ::_read(fd, read.reserve_tail(kChunk), static_cast<unsigned>(kChunk));
#else
    // The pointer is asked for anew each round, because growing moves the bytes. After a first
    // read of 10 bytes into a capacity of 4096, only 4086 are free, so the next request for 4096
    // doubles the region to 8192.
    const ssize_t got = ::read(fd, read.reserve_tail(kChunk), kChunk);
    if (got < 0 && errno == EINTR) continue;
#endif
    if (got < 0) return std::unexpected(std::generic_category().message(errno));
    if (got == 0) break;
    read.commit(static_cast<std::size_t>(got));
  }
  return read;
}

#ifdef _WIN32
std::optional<SecretBuffer> ask_on_terminal(std::string_view prompt) {
  const HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode) == 0) {
    CloseHandle(input);
    return std::nullopt;
  }
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD wrote = 0;
  WriteFile(error, prompt.data(), static_cast<DWORD>(prompt.size()), &wrote, nullptr);
  SetConsoleMode(input, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  SecretBuffer line;
  wchar_t buffer[1];
  char utf8[4];
  bool ended = false;
  while (!ended) {
    DWORD got = 0;
    if (ReadConsoleW(input, buffer, 1, &got, nullptr) == 0 || got == 0) break;
    if (buffer[0] == L'\r' || buffer[0] == L'\n') {
      ended = true;
      break;
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, 1, utf8, 4, nullptr, nullptr);
    if (size > 0) line.append(std::string_view(utf8, static_cast<std::size_t>(size)));
  }
  // The last character passed through these two stack arrays on its way to `line`, so they are
  // wiped separately.
  SecureZeroMemory(buffer, sizeof buffer);
  SecureZeroMemory(utf8, sizeof utf8);
  SetConsoleMode(input, mode);
  CloseHandle(input);
  WriteFile(error, "\n", 1, &wrote, nullptr);
  return line;
}
#else
namespace {

// The terminal as the prompt found it, for a signal handler to put back.
int prompt_terminal = -1;
termios prompt_saved{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A handler receives only the signal's number, hence the file-level variables. The signal stays
// blocked while its handler runs, so the raised one is delivered on return, by then with the
// default action.
extern "C" void restore_and_reraise(int signal_number) {
  (void)::tcsetattr(prompt_terminal, TCSANOW, &prompt_saved);
  (void)!::write(prompt_terminal, "\n", 1);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

// Reads from the controlling terminal, as ssh does, so that a value piped into standard input
// and a passphrase typed by hand can go together.
std::optional<SecretBuffer> ask_on_terminal(std::string_view prompt) {
  const int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (terminal < 0) return std::nullopt;
  termios saved{};
  if (::tcgetattr(terminal, &saved) != 0) {
    ::close(terminal);
    return std::nullopt;
  }
  // Set before the handlers are installed, so that a signal arriving at once finds a valid
  // descriptor and the saved settings.
  prompt_terminal = terminal;
  prompt_saved = saved;
  struct sigaction restore {};
  restore.sa_handler = restore_and_reraise;
  sigemptyset(&restore.sa_mask);
  struct sigaction previous[std::size(kEndingSignals)]{};
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    (void)::sigaction(kEndingSignals[i], &restore, &previous[i]);
  }
  (void)!::write(terminal, prompt.data(), prompt.size());
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  (void)::tcsetattr(terminal, TCSAFLUSH, &quiet);
  SecretBuffer line;
  for (;;) {
    char* at = line.reserve_tail(1);
    const ssize_t got = ::read(terminal, at, 1);
    if (got < 0 && errno == EINTR) continue;
    // End of input or a read error ends the line as a newline does, keeping what was typed so far.
    // The newline is wiped, not committed.
    if (got != 1 || *at == '\n') {
      if (got == 1) sodium_memzero(at, 1);
      break;
    }
    line.commit(1);
  }
  (void)::tcsetattr(terminal, TCSAFLUSH, &saved);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    (void)::sigaction(kEndingSignals[i], &previous[i], nullptr);
  }
  prompt_terminal = -1;
  (void)!::write(terminal, "\n", 1);
  ::close(terminal);
  return line;
}
#endif

}  // namespace secrets_tool
