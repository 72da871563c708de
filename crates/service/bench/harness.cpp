// service-bench's entry point and its report: Google Benchmark's console table, one line per
// benchmark (the median of its repetitions), in registration order, then the summary of ratios
// that pairs every twin with the library's variant of its row (naming in harness.hpp).
#include "harness.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace service::bench {
namespace {

using Run = benchmark::BenchmarkReporter::Run;

double seconds_per_unit(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond: return 1e-9;
    case benchmark::kMicrosecond: return 1e-6;
    case benchmark::kMillisecond: return 1e-3;
    case benchmark::kSecond: return 1.0;
  }
  return 1.0;
}

std::string format_duration(double seconds) {
  char text[32];
  if (seconds >= 1.0) {
    std::snprintf(text, sizeof text, "%.3g s", seconds);
  } else if (seconds >= 1e-3) {
    std::snprintf(text, sizeof text, "%.3g ms", seconds * 1e3);
  } else if (seconds >= 1e-6) {
    std::snprintf(text, sizeof text, "%.3g us", seconds * 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.3g ns", seconds * 1e9);
  }
  return text;
}

std::string format_ratio(double ratio) {
  char text[48];
  if (ratio <= 0.8) {
    std::snprintf(text, sizeof text, "%.2fx (%.1fx faster)", ratio, 1.0 / ratio);
  } else {
    std::snprintf(text, sizeof text, "%.2fx", ratio);
  }
  return text;
}

std::string load_average() {
#ifndef _WIN32
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    char text[48];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
  }
#endif
  return "unknown";
}

// The time a run counts: CPU time of the benchmark's thread, which a machine busy with other
// work disturbs least, unless the benchmark asked for real time (waiting for a child process or
// for a file to reach the disk is not on this thread's clock).
double counted_seconds(const Run& run) {
  const bool real = !run.run_name.time_type.empty();
  return (real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) *
         seconds_per_unit(run.time_unit);
}

// One benchmark's figure: the median of its repetitions (or its single run), and how far its
// repetitions spread around it.
struct Figure {
  Run shown;
  std::vector<double> repetitions;  // counted seconds per iteration
  bool has_median = false;
  bool failed = false;
  std::string error;

  double seconds() const { return counted_seconds(shown); }
  // (slowest - fastest) / median over the repetitions.
  double spread() const {
    if (repetitions.empty() || seconds() <= 0) return 0;
    auto [fastest, slowest] = std::minmax_element(repetitions.begin(), repetitions.end());
    return (*slowest - *fastest) / seconds();
  }
};

struct Variant {
  std::string name;
  const Figure* figure;
};

struct Row {
  std::string name;
  std::vector<Variant> variants;
};

class TableReporter : public benchmark::ConsoleReporter {
 public:
  explicit TableReporter(OutputOptions options) : ConsoleReporter(options) {}

  // Google Benchmark hands over a benchmark's repetitions, then their aggregates, once its last
  // repetition is done, which in an interleaved run comes in random order; the figures are
  // kept and printed in registration order at the end.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      Figure& figure = figures_[{run.family_index, run.per_family_instance_index}];
      if (run.error_occurred) {
        figure.failed = true;
        figure.error = run.error_message;
        figure.shown = run;
      } else if (run.run_type == Run::RT_Iteration) {
        figure.repetitions.push_back(counted_seconds(run));
        if (!figure.has_median && !figure.failed) figure.shown = run;
      } else if (run.aggregate_name == "median" && !figure.failed) {
        figure.shown = run;
        figure.has_median = true;
      }
    }
#ifndef _WIN32
    if (!runs.empty() && isatty(STDERR_FILENO)) {
      std::fprintf(stderr, "\r\x1b[K%zu done: %s", figures_.size(),
                   runs.front().run_name.str().c_str());
      std::fflush(stderr);
    }
#endif
  }

  void Finalize() override {
#ifndef _WIN32
    if (isatty(STDERR_FILENO)) std::fprintf(stderr, "\r\x1b[K");
#endif
    std::vector<Run> shown;
    for (const auto& [order, figure] : figures_) shown.push_back(figure.shown);
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    print_summary();
  }

  // Benchmarks that failed: a twin that disagreed with the library, or an operation that did.
  [[nodiscard]] std::size_t failures() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(figures_, [](const auto& entry) { return entry.second.failed; }));
  }

 private:
  std::vector<Row> rows() const {
    std::vector<Row> result;
    std::map<std::string, std::size_t> index;
    for (const auto& [order, figure] : figures_) {
      const benchmark::BenchmarkName& name = figure.shown.run_name;
      const std::size_t slash = name.function_name.rfind('/');
      std::string operation = name.function_name.substr(0, slash);
      std::string variant =
          slash == std::string::npos ? std::string("lib") : name.function_name.substr(slash + 1);
      std::string row = name.args.empty() ? operation : operation + "/" + name.args;
      auto [found, added] = index.emplace(row, result.size());
      if (added) result.push_back(Row{row, {}});
      result[found->second].variants.push_back(Variant{variant, &figure});
    }
    return result;
  }

  void print_summary() const {
    std::ostream& out = GetOutputStream();
    const std::vector<Row> summary = rows();
    std::size_t width = 3;
    for (const Row& row : summary) width = std::max(width, row.name.size());

    out << "\nSummary: median time per operation (CPU time of the benchmark's thread; real time "
           "where a benchmark asks for it), each twin beside lib: ratio = lib / twin, spread = "
           "(slowest - fastest) / median of a variant's repetitions. Load average "
        << load_average() << " at the end of the run.\n";
    char line[512];
    std::snprintf(line, sizeof line, "%-*s  %10s %6s  %-12s %10s %6s  %s\n",
                  static_cast<int>(width), "row", "lib", "spread", "twin", "median", "spread",
                  "ratio");
    out << line;
    for (const Row& row : summary) {
      auto lib = std::ranges::find(row.variants, std::string("lib"), &Variant::name);
      std::string lib_time = "-";
      std::string lib_spread = "";
      if (lib != row.variants.end()) {
        lib_time = lib->figure->failed ? "failed" : format_duration(lib->figure->seconds());
        lib_spread = spread_text(*lib->figure);
      }
      bool printed = false;
      for (const Variant& twin : row.variants) {
        if (twin.name == "lib") continue;
        std::string ratio = "-";
        if (lib != row.variants.end() && !lib->figure->failed && !twin.figure->failed &&
            twin.figure->seconds() > 0) {
          ratio = format_ratio(lib->figure->seconds() / twin.figure->seconds());
        }
        std::snprintf(
            line, sizeof line, "%-*s  %10s %6s  %-12s %10s %6s  %s\n", static_cast<int>(width),
            printed ? "" : row.name.c_str(), printed ? "" : lib_time.c_str(),
            printed ? "" : lib_spread.c_str(), twin.name.c_str(),
            twin.figure->failed ? "failed" : format_duration(twin.figure->seconds()).c_str(),
            spread_text(*twin.figure).c_str(), ratio.c_str());
        out << line;
        printed = true;
      }
      if (!printed) {
        std::snprintf(line, sizeof line, "%-*s  %10s %6s\n", static_cast<int>(width),
                      row.name.c_str(), lib_time.c_str(), lib_spread.c_str());
        out << line;
      }
      for (const Variant& variant : row.variants) {
        if (variant.figure->failed)
          out << "  " << variant.name << ": " << variant.figure->error << "\n";
      }
    }
  }

  static std::string spread_text(const Figure& figure) {
    if (figure.failed) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%.0f%%", figure.spread() * 100);
    return text;
  }

  // By family and instance: the order in which the benchmarks were registered.
  std::map<std::pair<std::int64_t, std::int64_t>, Figure> figures_;
};

}  // namespace
}  // namespace service::bench

int main(int argc, char** argv) {
  // The defaults of the table (see harness.hpp); later arguments override earlier ones, so the
  // command line still decides.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=5";
  static char min_time[] = "--benchmark_min_time=0.02";
  std::vector<char*> args{argv[0], interleave, repetitions, min_time};
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  auto options = benchmark::ConsoleReporter::OO_Tabular;
#ifndef _WIN32
  if (isatty(STDOUT_FILENO)) options = benchmark::ConsoleReporter::OO_ColorTabular;
#endif
  service::bench::TableReporter reporter(options);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A table with a failed row is no result: a script that runs the benchmarks must not take a
  // twin that disagrees with the library (or a failed write) for a figure.
  if (const std::size_t failed = reporter.failures(); failed > 0) {
    std::fprintf(stderr, "service-bench: %zu benchmark(s) failed, see the summary\n", failed);
    return 1;
  }
  return 0;
}
