// The performance table of `make bench`: every operation of the library measured beside a twin
// that does the same work another way, in one process, on the same data.
//
// Naming, which the summary at the end of the run pairs on: a benchmark is registered as
// "<operation>/<variant>", the variant being the last '/'-separated part of the name. The
// library's own way is the variant "lib"; every other variant ("raw", "naive", "indexed", ...)
// is a twin of it. Arguments that Google Benchmark appends to the name belong to the row, so
//
//   BENCHMARK(read_cards_lib)->Name("read_all_cards/lib")->Arg(100);
//   BENCHMARK(read_cards_raw)->Name("read_all_cards/raw")->Arg(100);
//
// make the row "read_all_cards/100", printed as lib's median beside raw's with their ratio
// (lib / twin: 1.40x raw is 40 % slower than raw, 0.20x naive five times faster than naive).
// A row without a lib variant is listed with its variants' medians and no ratio.
//
// Adding an operation: a new .cpp file in this directory, listed in CMakeLists.txt, that
// registers "<operation>/lib" and its twins with the same arguments. A twin is honest only if it
// does what the library does (the same statements, the same results): check that once, before
// timing, with `twins_agree`, so that a twin that drifts fails the row instead of flattering it
// (and the run: service-bench exits with status 1 when any benchmark failed).
// Data that takes long to build is built once per process and shared by the variants (the
// benchmark functions run several times, see below).
//
// How the run measures (main in harness.cpp, each default overridable on the command line):
// five repetitions of every benchmark (--benchmark_repetitions=5), each at least 20 ms long
// (--benchmark_min_time=0.02), all repetitions of all benchmarks shuffled together
// (--benchmark_enable_random_interleaving=true), so that a machine that changes speed in phases
// slows lib and its twins alike. Each variant's figure is the median of its five blocks, in CPU
// time of the benchmark's thread, which other work on a shared machine disturbs least; a
// benchmark that registers UseRealTime() (one that waits for a child process or for the disk)
// counts real time.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace service::bench {

// Marks the benchmark failed, with `what` as the reason, when the twins disagree; true when they
// agree. Call it before the timing loop and return when it is false.
inline bool twins_agree(benchmark::State& state, bool agree, const std::string& what) {
  if (!agree) state.SkipWithError(("twins disagree: " + what).c_str());
  return agree;
}

}  // namespace service::bench
