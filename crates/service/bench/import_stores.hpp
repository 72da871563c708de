// New file stores to import orders into, by service-store's import-orders, and the cards they end
// with, for the benchmarks that import orders or pull them from a shop.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_peak.hpp"
#include "import_orders.hpp"
#include "service/db/sqlite.hpp"
#include "sqlite_test_support.hpp"

namespace service::bench {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "service-bench: %s\n", what.c_str());
  std::abort();
}

// An empty store file in `folder`, named after `counter`, which it advances.
inline std::filesystem::path new_store(const db::sqlite::testing::TempDirectory& folder,
                                       int& counter) {
  const std::filesystem::path file = folder / ("store-" + std::to_string(counter++) + ".db");
  if (!db::sqlite::open_file(file)) fail("open_file");
  return file;
}

inline std::vector<db::sqlite::CardRow> cards_of(const std::filesystem::path& file) {
  auto store = db::sqlite::open_file(file);
  if (!store) fail("open_file");
  auto cards = store->read_all_cards();
  if (!cards) fail("read_all_cards");
  return std::move(*cards);
}

// Times `run(store)` once an iteration, each into a new store of `folder` that is removed after
// it, both outside the timing.
template <class Run>
void time_in_new_stores(benchmark::State& state, const db::sqlite::testing::TempDirectory& folder,
                        int& counter, Run run) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path file = new_store(folder, counter);
    state.ResumeTiming();
    run(file);
    state.PauseTiming();
    std::filesystem::remove(file);
    state.ResumeTiming();
  }
}

// Runs the child process `run(store, peak)` once an iteration, each into a new store of
// `folder`, and sets the peak_MiB counter from the largest peak a child reported; a child that
// fails ends the benchmark with `what`.
template <class Run>
void peak_in_new_stores(benchmark::State& state, const db::sqlite::testing::TempDirectory& folder,
                        const char* what, Run run) {
  int counter = 0;
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path file = new_store(folder, counter);
    state.ResumeTiming();
    if (!run(file, peak)) {
      state.SkipWithError(what);
      break;
    }
  }
  count_peak(state, peak);
}

// import-orders of `orders` into `store`, in this process.
inline void run_import(const std::filesystem::path& store, const std::filesystem::path& orders) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = store_tool::import_orders(
      {store.string(), orders.string(), false, false, false, std::nullopt}, out, err);
  if (status != 0) fail("import-orders: " + err.str());
}

}  // namespace service::bench
