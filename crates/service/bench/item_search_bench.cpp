// What full Unicode lower-casing costs the catalog search: search_item_catalog over 10,000 items
// beside the same scan with plain ASCII lower-casing, and the two lower-casings alone over the
// same names. Names are either all ASCII or one in two Greek or Cyrillic.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/api/items.hpp"
#include "unicode.hpp"

namespace {

using service::api::items::CatalogItemView;
using service::db::repository::CatalogItem;
using service::db::repository::RecipientRepository;
using service::db::repository::ShopifyLinked;

constexpr std::size_t kItems = 10000;

std::vector<std::string> names(bool mixed_scripts) {
  const char* ascii[] = {"Alpha Widget", "Beta Gadget Controller", "Gamma Headset Pro",
                         "Delta Charging Cable"};
  const char* other[] = {"ΟΔΟΣ Ακουστικά ΣΕΤ", "МОСКВА Контроллер", "Σύνδεσμος ΦΟΡΤΙΣΗΣ",
                         "Гарнитура ПРО"};
  std::vector<std::string> result;
  for (std::size_t i = 0; i < kItems; ++i) {
    bool use_other = mixed_scripts && i % 2 == 1;
    result.push_back(std::string(use_other ? other[i % 4] : ascii[i % 4]) + " " +
                     std::to_string(i));
  }
  return result;
}

RecipientRepository repository_of(const std::vector<std::string>& display_names) {
  RecipientRepository repository;
  for (std::size_t i = 0; i < display_names.size(); ++i) {
    static_cast<void>(repository.upsert_item(
        CatalogItem{.item_id = "item-" + std::to_string(i),
                    .package_id = "pkg-1",
                    .display_name = display_names[i],
                    .ownership_mode = ShopifyLinked{"gid://shopify/Product/1"}},
        0));
  }
  return repository;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The search as it would be with ASCII lower-casing: same scan, same copies, same views.
std::vector<CatalogItemView> ascii_search(const RecipientRepository& repository,
                                          std::string_view query) {
  const std::string needle = ascii_lower(query);
  std::vector<CatalogItemView> views;
  for (const CatalogItem& item : repository.load_all_items()) {
    if (ascii_lower(item.display_name).find(needle) != std::string::npos) {
      const auto* linked = std::get_if<ShopifyLinked>(&item.ownership_mode);
      views.push_back({item.item_id, item.display_name, item.image_url,
                       linked ? std::optional(linked->shopify_product_id) : std::nullopt});
    }
  }
  return views;
}

void BM_Search_AsciiLower_Baseline(benchmark::State& state) {
  const auto repository = repository_of(names(state.range(0) != 0));
  for (auto _ : state) benchmark::DoNotOptimize(ascii_search(repository, "WIDGET"));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kItems));
}

void BM_Search_FullUnicodeLower(benchmark::State& state) {
  const auto repository = repository_of(names(state.range(0) != 0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(service::api::items::search_item_catalog(repository, "WIDGET"));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kItems));
}

void BM_Lower_Ascii_Baseline(benchmark::State& state) {
  const auto display_names = names(state.range(0) != 0);
  for (auto _ : state) {
    for (const auto& name : display_names) benchmark::DoNotOptimize(ascii_lower(name));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kItems));
}

void BM_Lower_FullUnicode(benchmark::State& state) {
  const auto display_names = names(state.range(0) != 0);
  for (auto _ : state) {
    for (const auto& name : display_names) {
      benchmark::DoNotOptimize(service::detail::to_lower_full(name));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kItems));
}

// Argument: 0 for all-ASCII names, 1 for one name in two in Greek or Cyrillic.
BENCHMARK(BM_Search_AsciiLower_Baseline)->ArgName("mixed_scripts")->Arg(0)->Arg(1);
BENCHMARK(BM_Search_FullUnicodeLower)->ArgName("mixed_scripts")->Arg(0)->Arg(1);
BENCHMARK(BM_Lower_Ascii_Baseline)->ArgName("mixed_scripts")->Arg(0)->Arg(1);
BENCHMARK(BM_Lower_FullUnicode)->ArgName("mixed_scripts")->Arg(0)->Arg(1);

}  // namespace
