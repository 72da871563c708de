// service-secrets: looks after the service's encrypted secrets file from the command line.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets_tool.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

std::optional<std::string> environment(std::string_view name) {
  // The manifest's UTF-8 code page makes getenv's bytes UTF-8 on Windows too.
  const char* value = std::getenv(std::string(name).c_str());
  // An unset variable gives nullopt, while one set to nothing gives an empty string, which the key
  // selection takes as a passphrase that is present.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

#ifdef _WIN32
std::optional<std::string> ask_secret(std::string_view prompt) {
  // CONIN$ names the console itself, so a passphrase can be typed even while standard input is a
  // pipe or a file.
  const HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD mode = 0;
  // The mode is read before anything changes, both to prove that this is a console and to have the
  // value that is put back at the end.
  if (GetConsoleMode(input, &mode) == 0) {
    CloseHandle(input);
    return std::nullopt;
  }
  std::cerr << prompt << std::flush;
  SetConsoleMode(input, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  std::wstring line;
  wchar_t buffer[256];
  bool ended = false;
  // A line longer than the buffer arrives in several reads: 300 characters come as 256 and then
  // the rest. A failed or empty read ends the line with what was gathered so far.
  while (!ended) {
    DWORD got = 0;
    if (ReadConsoleW(input, buffer, 256, &got, nullptr) == 0 || got == 0) break;
    for (DWORD i = 0; i < got; ++i) {
      if (buffer[i] == L'\r' || buffer[i] == L'\n') {
        ended = true;
        break;
      }
      line += buffer[i];
    }
  }
  SetConsoleMode(input, mode);
  CloseHandle(input);
  std::cerr << '\n';
  std::string text;
  // WideCharToMultiByte rejects a length of zero, so an empty line skips it. The first call
  // measures the UTF-8 size, the second fills the text.
  if (!line.empty()) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                         nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(), size,
                        nullptr, nullptr);
    SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  }
  return text;
}

bool input_is_terminal() {
  return _isatty(_fileno(stdin)) != 0;
}
#else
// Reads from the controlling terminal, as ssh does, so that a value piped into standard input
// and a passphrase typed by hand can go together.
std::optional<std::string> ask_secret(std::string_view prompt) {
  const int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  // A process without a controlling terminal cannot open /dev/tty; nullopt lets the caller say how
  // else the key or value can be given.
  if (terminal < 0) return std::nullopt;
  termios saved{};
  if (::tcgetattr(terminal, &saved) != 0) {
    ::close(terminal);
    return std::nullopt;
  }
  (void)!::write(terminal, prompt.data(), prompt.size());
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ICANON keeps line editing in the terminal driver, so that a backspace corrects the line
  // instead of becoming part of the secret.
  quiet.c_lflag |= ICANON;
  (void)::tcsetattr(terminal, TCSAFLUSH, &quiet);
  std::string line;
  char byte = 0;
  while (::read(terminal, &byte, 1) == 1 && byte != '\n') line += byte;
  (void)::tcsetattr(terminal, TCSAFLUSH, &saved);
  (void)!::write(terminal, "\n", 1);
  ::close(terminal);
  return line;
}

bool input_is_terminal() {
  return ::isatty(STDIN_FILENO) != 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Values are bytes: no "\r\n" added on output, none taken away on input.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  try {
    // argc may be 0, and then the range is empty instead of starting past its end.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The commands reach streams, environment and terminal through this object. The terminal test
    // runs once here and is passed on as its result, while the other two are passed as functions
    // to call later.
    const secrets_tool::Console console{std::cin,    std::cout,  std::cerr,
                                        environment, ask_secret, input_is_terminal()};
    return secrets_tool::run(args, console);
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
    return secrets_tool::kExitFailed;
  }
}
