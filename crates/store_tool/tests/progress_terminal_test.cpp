// service-store import-orders in a pseudo-terminal 40 columns wide, as a person runs it: the
// progress bar must stay on its line (no drawn line as wide as the terminal), be redrawn within a
// narrower width when the terminal is resized, and Ctrl-C must end the import with a summary of
// the batches written and exit status 130.
//
//   progress_terminal_test SERVICE_STORE ORDERS_FIXTURE WORK
//
// The orders (a REST list) reach the program through a named pipe, so that the test decides how
// far the import has got when it resizes the terminal and presses Ctrl-C.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned short kColumns = 40;
// Narrower than the bar's label alone ("2425 orders"), which must then be cut.
constexpr unsigned short kNarrowColumns = 8;
// Long enough for a sanitized build on a busy machine; the test ends as soon as it has its answer.
constexpr auto kPatience = std::chrono::seconds(120);

[[noreturn]] void fail(const std::string& what, const std::string& output = {}) {
  std::cerr << "progress_terminal_test: " << what << '\n';
  if (!output.empty()) std::cerr << "--- terminal output ---\n" << output << "\n---\n";
  std::exit(1);
}

std::string run_captured(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) fail("cannot run " + command);
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  if (pclose(pipe) != 0) fail(command + " failed: " + text);
  return text;
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Everything the program has written to the terminal so far, read without blocking.
void drain(int master, std::string& output) {
  char buffer[4096];
  while (true) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0 || (ready.revents & POLLIN) == 0) return;
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) return;
    output.append(buffer, static_cast<std::size_t>(got));
  }
}

// False when the reader has gone (it may, once it was asked to stop).
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno == EPIPE) return false;
    if (wrote <= 0) fail("cannot write");
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// The pieces of the output between carriage returns and line ends, without the escape sequence
// that erases the rest of a line and the terminal's own echo of Ctrl-C.
std::vector<std::string> drawn_lines(std::string output) {
  for (const std::string_view drop : {"\x1b[K", "^C"}) {
    std::string::size_type at = 0;
    while ((at = output.find(drop, at)) != std::string::npos) output.erase(at, drop.size());
  }
  std::vector<std::string> lines;
  std::string line;
  for (char c : output) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

struct Terminal {
  pid_t child = -1;
  int master = -1;
};

Terminal start_in_terminal(const fs::path& tool, const std::vector<std::string>& args,
                           unsigned short columns) {
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 24;
  Terminal terminal;
  terminal.child = forkpty(&terminal.master, nullptr, nullptr, &size);
  if (terminal.child < 0) fail("forkpty failed");
  if (terminal.child == 0) {
    std::vector<char*> argv;
    const std::string program = tool.string();
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return terminal;
}

// The bar's lines; the summary that ends the output is a line of text like any other, which the
// terminal may wrap.
void expect_narrower_than(const std::string& output, std::size_t columns) {
  for (const std::string& line : drawn_lines(output)) {
    if (line.starts_with("read ")) break;
    if (line.size() >= columns) fail("a line as wide as the terminal: [" + line + "]", output);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: progress_terminal_test SERVICE_STORE ORDERS_FIXTURE WORK");
  const fs::path tool = argv[1];
  const fs::path fixture = argv[2];
  const fs::path work = argv[3];
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path store = work / "store.db";
  const fs::path orders = work / "orders.jsonl";
  const fs::path pipe_path = work / "orders.fifo";
  run_captured(quoted(tool) + " migrate --create " + quoted(store));
  // A REST list, which the reader takes one order at a time as it comes (a bulk file is read
  // whole before its first order).
  run_captured(quoted(fixture) + " generate rest 4000 base " + quoted(orders));
  std::vector<std::string> lines;
  {
    std::ifstream in(orders);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  }
  // One line opens the list, then one line per order.
  if (lines.size() != 4002) fail("not one line per order");
  if (mkfifo(pipe_path.c_str(), 0600) != 0) fail("cannot make the pipe");
  signal(SIGPIPE, SIG_IGN);

  // A whole import of a file, whose size gives the bar its share.
  {
    const fs::path other_store = work / "whole.db";
    run_captured(quoted(tool) + " migrate --create " + quoted(other_store));
    const Terminal terminal =
        start_in_terminal(tool, {"import-orders", other_store.string(), orders.string()}, kColumns);
    std::string output;
    int status = 0;
    const auto deadline = Clock::now() + kPatience;
    while (waitpid(terminal.child, &status, WNOHANG) == 0) {
      drain(terminal.master, output);
      if (Clock::now() > deadline) {
        kill(terminal.child, SIGKILL);
        fail("the whole import did not end in time", output);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    drain(terminal.master, output);
    close(terminal.master);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the whole import failed", output);
    expect_narrower_than(output, kColumns);
    if (!std::regex_search(output, std::regex(R"(\[[#.]+\] [0-9]+%  [0-9]+ orders?)"))) {
      fail("no bar drawn", output);
    }
    if (output.find("read 4000 orders: 4000 added, 0 updated, 0 unchanged, 0 refused") ==
        std::string::npos) {
      fail("no summary of the whole import", output);
    }
  }

  // An import from a pipe, resized and stopped with Ctrl-C on the way.
  winsize size{};
  size.ws_col = kColumns;
  size.ws_row = 24;
  const Terminal terminal =
      start_in_terminal(tool, {"import-orders", store.string(), pipe_path.string()}, kColumns);
  const pid_t child = terminal.child;
  const int master = terminal.master;

  std::string output;
  const auto deadline = Clock::now() + kPatience;
  const auto pause = [&] {
    drain(master, output);
    if (Clock::now() > deadline) {
      kill(child, SIGKILL);
      fail("the import did not get there in time", output);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  int pipe_fd = -1;
  while ((pipe_fd = open(pipe_path.c_str(), O_WRONLY | O_NONBLOCK)) < 0) pause();
  fcntl(pipe_fd, F_SETFL, fcntl(pipe_fd, F_GETFL) & ~O_NONBLOCK);

  // Two whole batches and part of a third, then wait until both batches are in the store.
  if (!write_all(pipe_fd, lines.at(0))) fail("the pipe closed early");
  std::size_t sent = 0;  // orders
  const auto send = [&](std::size_t count) {
    for (std::size_t end = sent + count; sent < end; ++sent) {
      if (!write_all(pipe_fd, lines.at(1 + sent))) return;
      if (sent % 100 == 0) drain(master, output);
    }
  };
  send(2500);
  const std::string count_cards = quoted(fixture) + " count " + quoted(store);
  while (std::stoul(run_captured(count_cards)) < 2000) pause();

  // A narrower terminal: the next redraw must fit it.
  const std::size_t before_resize = output.size();
  size.ws_col = kNarrowColumns;
  if (ioctl(master, TIOCSWINSZ, &size) != 0) fail("cannot resize the terminal");
  // The reader takes the pipe in pieces of 64 KiB: enough orders to fill one.
  send(200);
  while (output.find("\x1b[K", before_resize) == std::string::npos) pause();

  // Ctrl-C as the terminal delivers it, then more orders, which the program must not write.
  if (!write_all(master, "\x03")) fail("the terminal is gone");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send(300);
  close(pipe_fd);

  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) pause();
  drain(master, output);
  close(master);

  if (!WIFEXITED(status) || WEXITSTATUS(status) != 130) {
    fail("exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
             ", expected 130",
         output);
  }
  expect_narrower_than(output, kColumns);
  // Bars drawn before the resize may still have been on their way to the terminal; the last one
  // before the summary was drawn after it, and must fit the new width.
  std::string last_bar;
  for (const std::string& line : drawn_lines(output.substr(before_resize))) {
    if (line.starts_with("read ")) break;
    last_bar = line;
  }
  if (last_bar.empty() || last_bar.size() >= kNarrowColumns) {
    fail("the last bar does not fit the resized terminal: [" + last_bar + "]", output);
  }

  const std::regex summary(
      "read ([0-9]+) orders: ([0-9]+) added, 0 updated, 0 unchanged, 0 refused; interrupted, "
      "([0-9]+) read but not written\r?\n");
  std::smatch match;
  if (!std::regex_search(output, match, summary)) fail("no summary after Ctrl-C", output);
  const unsigned long read = std::stoul(match[1]);
  const unsigned long added = std::stoul(match[2]);
  const unsigned long not_written = std::stoul(match[3]);
  const unsigned long cards = std::stoul(run_captured(count_cards));
  // Only whole batches were written, the ones the summary counts, and none after Ctrl-C.
  if (added != cards)
    fail("the summary says " + match[2].str() + " added, the store holds " + std::to_string(cards),
         output);
  if (added % 1000 != 0 || added < 2000) fail("not whole batches: " + match[2].str(), output);
  if (read != added + not_written || read > sent) fail("counts that do not add up", output);
  std::cout << "interrupted after " << read << " orders, " << added << " written\n";
  return 0;
}
