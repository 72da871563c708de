/*
 * Runs the selected cases on a pool of threads and turns their outcomes into a printed report and
 * an exit status. Static Registrar objects fill one registry, which registered_cases sorts; run
 * parses the arguments, and run_cases selects, runs, counts and prints. A worker claims a case by
 * index under a mutex, runs it without the lock, then takes the lock again to report and store the
 * outcome. Case output finds its buffer through a thread-local pointer, so cases running side by
 * side do not mix their texts.
 */
#include "check_runner/runner.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check_runner/check.hpp"
#include "options.hpp"
#include "source_path.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#define CHECK_RUNNER_ISATTY(stream) (_isatty(_fileno(stream)) != 0)
#else
#include <unistd.h>
#define CHECK_RUNNER_ISATTY(stream) (isatty(fileno(stream)) != 0)
#endif

namespace check_runner {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitFailure = 101;
// The message in Report::slow spells out this limit, so the two must change together.
constexpr auto kSlowCaseLimit = std::chrono::seconds(60);
constexpr std::size_t kTerseLineLength = 88;

// The vector is a function-local static so that it exists when the first Registrar runs; the order
// in which static objects of different source files are built is not fixed.
std::vector<CaseDescriptor>& registry() {
  static std::vector<CaseDescriptor> cases;
  return cases;
}

// The buffer of the case running on this thread, while capture is on.
thread_local std::string* current_capture = nullptr;

void write_stream(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// A Windows console shows the colour escapes as text unless asked to interpret them; when it
// cannot be (an old console), the report goes without colour. Pipes and files take the bytes.
bool stdout_takes_colour_escapes() {
#ifdef _WIN32
  HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)));
  DWORD mode = 0;
  // The call fails when stdout is not a console, which is the pipe or file case.
  if (GetConsoleMode(console, &mode) == 0) return true;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
  return true;
#endif
}

std::string plural(std::size_t count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

// An empty pattern list matches nothing. That suits skips as it stands, but select_cases has to
// test for empty filters itself, since no filter means all cases.
bool matches(std::string_view name, const std::vector<std::string>& patterns, bool exact) {
  return std::ranges::any_of(patterns, [&](const std::string& pattern) {
    return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
  });
}

// The result points into the given cases and keeps their order, so the span's storage must outlive
// it. Ignored cases stay selected without any option; run_all decides whether they run.
std::vector<const CaseDescriptor*> select_cases(std::span<const CaseDescriptor> cases,
                                                const Options& options) {
  std::vector<const CaseDescriptor*> selected;
  for (const CaseDescriptor& descriptor : cases) {
    if (options.ignored && !descriptor.ignored) continue;
    if (!options.filters.empty() && !matches(descriptor.name, options.filters, options.exact)) {
      continue;
    }
    // Skips are tested after filters, so a case that matches both is left out.
    if (matches(descriptor.name, options.skips, options.exact)) continue;
    selected.push_back(&descriptor);
  }
  return selected;
}

struct Outcome {
  enum class Status { Passed, Failed, Ignored } status = Status::Passed;
  std::string output;  // captured output, then the failure report for a failed case
};

std::string failure_header(const CaseDescriptor& descriptor, std::string_view file,
                           std::uint_least32_t line, std::uint_least32_t column) {
  std::string header = "case '" + std::string(descriptor.name) + "' failed at " +
                       relative_source_path(file, source_root()) + ":" + std::to_string(line);
  // Column 0 stands for no known column and is left out, as for a case that ended in a foreign
  // exception, where only the descriptor's line is known.
  if (column != 0) header += ":" + std::to_string(column);
  return header + ":\n";
}

// Runs one case on the calling thread and turns whatever it throws into a failed outcome, so that
// no exception escapes into the worker thread, where it would end the process.
Outcome run_one(const CaseDescriptor& descriptor, bool capture) {
  Outcome outcome;
  // The buffer belongs to the local outcome, so the pointer must not outlive this call.
  current_capture = capture ? &outcome.output : nullptr;
  std::string failure;
  try {
    descriptor.run();
  } catch (const CaseFailure& caught) {
    // CaseFailure needs its own handler because it is not a std::exception. Unwinding is over by
    // now, so output written by the case's destructors comes before this report.
    failure = failure_header(descriptor, caught.where.file_name(), caught.where.line(),
                             caught.where.column()) +
              caught.message + "\n";
  } catch (const std::exception& caught) {
    failure = failure_header(descriptor, descriptor.file, descriptor.line, 0) +
              "the case threw an exception: " + caught.what() + "\n";
  } catch (...) {
    failure = failure_header(descriptor, descriptor.file, descriptor.line, 0) +
              "the case threw something that is not a std::exception\n";
  }
  // Each handler falls through to here, so the pointer is cleared after a failure as well as after
  // a pass.
  current_capture = nullptr;
  // A failure text starts with its header and is never empty, so an empty one means the case
  // passed.
  if (!failure.empty()) {
    outcome.status = Outcome::Status::Failed;
    if (capture) {
      outcome.output += "\n" + failure;
    } else {
      // Without capture the report goes out at once, as the closing failures section then lists
      // names only.
      write_stream(stderr, failure);
    }
  }
  return outcome;
}

// Prints progress and keeps the counters of the quiet form. It has no lock of its own: run_all
// calls before, after and slow with its mutex held, and the other calls come when no worker is
// running. The options are held by reference and must outlive the report.
class Report {
 public:
  Report(const Options& options, std::size_t total, bool color)
      : options_(options), total_(total), color_(color) {}

  void header() { out("\nrunning " + plural(total_, "test") + "\n"); }

  // With one thread the name goes out before the case runs, so a hanging case shows itself.
  void before(const CaseDescriptor& descriptor) {
    if (!options_.quiet) out("test " + std::string(descriptor.name) + " ... ");
    std::fflush(stdout);
  }

  void after(const CaseDescriptor& descriptor, Outcome::Status status, bool name_written) {
    if (options_.quiet) {
      terse(descriptor, status);
    } else {
      if (!name_written) out("test " + std::string(descriptor.name) + " ... ");
      out(status_word(status) + "\n");
    }
    std::fflush(stdout);
  }

  void slow(const CaseDescriptor& descriptor) {
    out("test " + std::string(descriptor.name) + " has been running for over 60 seconds\n");
    std::fflush(stdout);
  }

  // Ends a partly filled row of marks, so that the text that follows starts on a line of its own.
  void finish_terse_line() {
    if (options_.quiet && column_ != 0) out("\n");
  }

  std::string status_word(Outcome::Status status) const {
    switch (status) {
      case Outcome::Status::Passed: return paint("ok", "\x1b[32m");
      case Outcome::Status::Failed: return paint("FAILED", "\x1b[31m");
      case Outcome::Status::Ignored: return paint("ignored", "\x1b[33m");
    }
    return {};
  }

  static void out(std::string_view text) { write_stream(stdout, text); }

 private:
  std::string paint(std::string_view word, std::string_view code) const {
    if (!color_) return std::string(word);
    return std::string(code) + std::string(word) + "\x1b[0m";
  }

  void terse(const CaseDescriptor& descriptor, Outcome::Status status) {
    if (status == Outcome::Status::Failed) {
      finish_terse_line();
      out(std::string(descriptor.name) + " --- " + status_word(status) + "\n");
      column_ = 0;
    } else {
      out(status == Outcome::Status::Passed ? "." : "i");
      ++column_;
    }
    ++done_;
    // A row closes after 87 marks: with 200 cases and no failure the first one ends in " 87/200".
    // A failure starts a new row, so column_ begins again at 0 while done_ keeps counting.
    if (column_ == kTerseLineLength - 1) {
      // Appended, not "literal" + std::string: GCC 12 at -O3 sees a false overlap there.
      std::string progress(1, ' ');
      progress.append(std::to_string(done_)).append(1, '/').append(std::to_string(total_));
      out(progress.append(1, '\n'));
      column_ = 0;
    }
  }

  const Options& options_;
  std::size_t total_;
  bool color_;
  std::size_t done_ = 0;
  std::size_t column_ = 0;
};

std::size_t thread_count(const Options& options) {
  if (options.test_threads) return *options.test_threads;
  // hardware_concurrency may return 0 when the number is unknown, and the pool needs at least one
  // thread.
  return std::max(1u, std::thread::hardware_concurrency());
}

// A case that has been claimed and not yet finished; warned keeps the slow notice to one per case.
struct Running {
  Clock::time_point started;
  bool warned = false;
};

// Runs every selected case and returns their outcomes in selection order.
std::vector<Outcome> run_all(const std::vector<const CaseDescriptor*>& selected,
                             const Options& options, std::size_t threads, Report& report) {
  // Sized up front so that an outcome lands at its case's index whatever the finishing order.
  std::vector<Outcome> outcomes(selected.size());
  const bool capture = !options.nocapture;
  const bool run_ignored = options.ignored || options.include_ignored;

  std::mutex mutex;
  std::condition_variable done_changed;
  // The mutex guards next, finished, running and the report.
  std::size_t next = 0;
  std::size_t finished = 0;
  std::map<std::size_t, Running> running;

  auto worker = [&] {
    for (;;) {
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex);
        if (next == selected.size()) return;
        index = next++;
        // Entered under the lock that claims the index, so the waiting loop sees the case with its
        // start time.
        running[index] = Running{Clock::now()};
        if (threads == 1) report.before(*selected[index]);
      }
      const CaseDescriptor& descriptor = *selected[index];
      Outcome outcome;
      if (descriptor.ignored && !run_ignored) {
        outcome.status = Outcome::Status::Ignored;
      } else {
        // Runs without the lock; holding it here would make the cases run one after another.
        outcome = run_one(descriptor, capture);
      }
      // This lock lasts to the end of the turn and is released before the next case is claimed.
      std::lock_guard lock(mutex);
      running.erase(index);
      // The last argument must use the same condition as the call to before, or the name would be
      // printed twice or not at all.
      report.after(descriptor, outcome.status, threads == 1);
      outcomes[index] = std::move(outcome);
      ++finished;
      done_changed.notify_all();
    }
  };

  std::vector<std::jthread> pool;
  // With no cases selected no thread starts, and the loop below ends at once.
  const std::size_t workers = std::min(threads, selected.size());
  for (std::size_t i = 0; i < workers; ++i) pool.emplace_back(worker);

  std::unique_lock lock(mutex);
  while (finished < selected.size()) {
    // The wait gives up the mutex and returns on a finished case or after a second, so a slow case
    // is noticed even when nothing finishes. The loop tests finished again, which makes a spurious
    // wake-up harmless.
    done_changed.wait_for(lock, std::chrono::seconds(1));
    // With one thread the name is already on the open line, and a notice would break into it.
    if (threads == 1) continue;
    for (auto& [index, state] : running) {
      if (!state.warned && Clock::now() - state.started >= kSlowCaseLimit) {
        state.warned = true;
        report.slow(*selected[index]);
      }
    }
  }
  // Must come before the join: a worker takes the mutex once more to see that no case is left, so
  // joining with the lock held would never end.
  lock.unlock();
  // Destroying the jthreads joins them, so no worker touches the local state after the return.
  pool.clear();
  return outcomes;
}

// Prints the cases with one status: first their outputs, if asked for, in selection order, then
// their names sorted. It relies on selected and outcomes sharing their indexes, and prints nothing
// when no case has the status.
void print_section(std::string_view title, const std::vector<const CaseDescriptor*>& selected,
                   const std::vector<Outcome>& outcomes, Outcome::Status status, bool with_output) {
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].status == status) members.push_back(i);
  }
  if (members.empty()) return;
  std::string text;
  if (with_output) {
    text.append("\n").append(title).append(":\n\n");
    for (std::size_t i : members) {
      if (outcomes[i].output.empty()) continue;
      text +=
          "---- " + std::string(selected[i]->name) + " stdout ----\n" + outcomes[i].output + "\n";
    }
  }
  std::vector<std::string_view> names;
  for (std::size_t i : members) names.push_back(selected[i]->name);
  std::ranges::sort(names);
  text.append("\n").append(title).append(":\n");
  for (std::string_view name : names) text += "    " + std::string(name) + "\n";
  Report::out(text);
}

int run_cases(std::span<const CaseDescriptor> cases, const Options& options) {
  std::vector<const CaseDescriptor*> selected = select_cases(cases, options);

  if (options.list) {
    std::string text;
    for (const CaseDescriptor* descriptor : selected) {
      text += std::string(descriptor->name) + ": test\n";
    }
    if (!selected.empty()) text += "\n";
    text += plural(selected.size(), "test") + ", 0 benchmarks\n";
    Report::out(text);
    return 0;
  }

  std::size_t threads = thread_count(options);
  // The environment is read only when the option is absent, so a bad value there does not matter
  // once --test-threads is given.
  if (!options.test_threads) {
    if (const char* from_env = std::getenv(std::string(kThreadCountVariable).c_str())) {
      auto parsed = parse_thread_count(from_env, ThreadCountSource::Environment);
      if (!parsed) {
        write_stream(stderr, "error: " + parsed.error() + "\n");
        return kExitFailure;
      }
      threads = *parsed;
    }
  }

  // The console test comes last because it may change the console's mode, which should happen only
  // when colour is wanted.
  const bool color =
      (options.color == ColorChoice::Always ||
       (options.color == ColorChoice::Auto && !options.nocapture && CHECK_RUNNER_ISATTY(stdout))) &&
      stdout_takes_colour_escapes();
  const auto started = Clock::now();
  Report report(options, selected.size(), color);
  report.header();
  std::vector<Outcome> outcomes = run_all(selected, options, threads, report);
  report.finish_terse_line();

  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  for (const Outcome& outcome : outcomes) {
    switch (outcome.status) {
      case Outcome::Status::Passed: ++passed; break;
      case Outcome::Status::Failed: ++failed; break;
      case Outcome::Status::Ignored: ++ignored; break;
    }
  }

  if (options.show_output) {
    print_section("successes", selected, outcomes, Outcome::Status::Passed, true);
  }
  // Without capture the failure texts have already gone to stderr, so only the names are repeated.
  print_section("failures", selected, outcomes, Outcome::Status::Failed, !options.nocapture);

  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
  // Selected is a subset of cases, so the subtraction cannot wrap: 10 cases with 8 selected gives
  // "2 filtered out". Ignored cases count as selected.
  Report::out("\ntest result: " +
              report.status_word(failed == 0 ? Outcome::Status::Passed : Outcome::Status::Failed) +
              ". " + std::to_string(passed) + " passed; " + std::to_string(failed) + " failed; " +
              std::to_string(ignored) + " ignored; 0 measured; " +
              std::to_string(cases.size() - selected.size()) + " filtered out; finished in " +
              elapsed + "s\n\n");
  std::fflush(stdout);
  return failed == 0 ? 0 : kExitFailure;
}

}  // namespace

// The descriptor is copied, but its name and file are views, so their text must last as long as
// the process.
Registrar::Registrar(const CaseDescriptor& descriptor) {
  registry().push_back(descriptor);
}

std::span<const CaseDescriptor> registered_cases() {
  // The static's initialiser runs once, even with concurrent callers. A Registrar built after this
  // call would add its case unsorted and could move the vector away from spans already handed out.
  static const bool sorted = [] {
    std::ranges::sort(registry(), {}, &CaseDescriptor::name);
    return true;
  }();
  (void)sorted;
  return registry();
}

int run(std::span<const CaseDescriptor> cases, int argc, const char* const* argv) {
#ifdef _WIN32
  // Text mode would turn every "\n" of the report into "\r\n"; the report reads the same on
  // every platform, so tools that compare or parse it need no Windows case.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string_view> args;
  // Starts at 1 to leave out the program name. The views point into argv, while Options keeps its
  // own copies of the strings.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto options = parse_options(args);
  if (!options) {
    write_stream(stderr, "error: " + options.error() + "\n");
    return kExitFailure;
  }
  if (options->help) {
    Report::out(usage_text());
    return 0;
  }
  return run_cases(cases, *options);
}

// A thread started by a case has its own current_capture, which is null, so its output goes to the
// process's stream even while capture is on.
void write_stdout(std::string_view text) {
  if (current_capture != nullptr) {
    current_capture->append(text);
  } else {
    write_stream(stdout, text);
  }
}

void write_stderr(std::string_view text) {
  // Uses the same buffer as write_stdout, so the two streams of a case keep their order in the
  // report.
  if (current_capture != nullptr) {
    current_capture->append(text);
  } else {
    write_stream(stderr, text);
  }
}

}  // namespace check_runner
