// What the repository pays for hashing ids with randomly keyed SipHash-1-3: lookups of typical
// ids in a map hashed as the repository hashes ("lib") beside the same map under the standard
// library's unkeyed hash ("std_hash").
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "siphash.hpp"

namespace {

struct KeyedSipHash {
  std::uint64_t key0 = 0x0123456789abcdefULL;
  std::uint64_t key1 = 0xfedcba9876543210ULL;
  std::size_t operator()(std::string_view text) const noexcept {
    service::detail::SipHasher13 hasher(key0, key1);
    hasher.write(text);
    return static_cast<std::size_t>(hasher.finish());
  }
};

std::vector<std::string> ids(std::size_t count) {
  std::vector<std::string> result;
  for (std::size_t i = 0; i < count; ++i) {
    // The shape of an item id: a 36-character UUID text.
    std::string id = "4f1c2b3a-0000-4000-8000-" + std::to_string(100000000000 + i);
    result.push_back(std::move(id));
  }
  return result;
}

template <class Hash>
void lookups(benchmark::State& state) {
  const auto keys = ids(static_cast<std::size_t>(state.range(0)));
  std::unordered_map<std::string, int, Hash> map;
  for (const auto& key : keys) map.emplace(key, 1);
  std::size_t index = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[index]));
    index = (index + 1) % keys.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void lookup_std_hash(benchmark::State& state) {
  lookups<std::hash<std::string>>(state);
}
void lookup_keyed_siphash(benchmark::State& state) {
  lookups<KeyedSipHash>(state);
}

// Argument: the number of ids in the map.
BENCHMARK(lookup_keyed_siphash)->Name("id_lookup/lib")->ArgName("ids")->Arg(100)->Arg(10000);
BENCHMARK(lookup_std_hash)->Name("id_lookup/std_hash")->ArgName("ids")->Arg(100)->Arg(10000);

}  // namespace
