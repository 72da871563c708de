// service-bench's harness on two made-up rows: "agreeing", whose twin matches the library's
// variant, and "disagreeing", whose twin does not. Run with a filter for one row or the other
// (bench_verdict_check.cmake); a run that meets the disagreeing twin must end in failure.
#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

#include "harness.hpp"

namespace {

int sum_lib() {
  const std::vector<int> values{1, 2, 3, 4};
  return std::accumulate(values.begin(), values.end(), 0);
}

int sum_twin(bool off_by_one) {
  int total = 0;
  for (int value = 1; value <= 4; ++value) total += value;
  return off_by_one ? total + 1 : total;
}

void run(benchmark::State& state, int (*operation)()) {
  for (auto _ : state) benchmark::DoNotOptimize(operation());
}

void agreeing_lib(benchmark::State& state) {
  run(state, sum_lib);
}
void agreeing_twin(benchmark::State& state) {
  if (!service::bench::twins_agree(state, sum_twin(false) == sum_lib(), "the sum")) return;
  run(state, [] { return sum_twin(false); });
}
void disagreeing_lib(benchmark::State& state) {
  run(state, sum_lib);
}
void disagreeing_twin(benchmark::State& state) {
  if (!service::bench::twins_agree(state, sum_twin(true) == sum_lib(), "the sum")) return;
  run(state, [] { return sum_twin(true); });
}

BENCHMARK(agreeing_lib)->Name("agreeing/lib");
BENCHMARK(agreeing_twin)->Name("agreeing/twin");
BENCHMARK(disagreeing_lib)->Name("disagreeing/lib");
BENCHMARK(disagreeing_twin)->Name("disagreeing/twin");

}  // namespace
