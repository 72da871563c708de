// The catalog search beside a naive twin, and the full Unicode lower-casing beside ICU's and an
// ASCII one.
//
// search_item_catalog runs over 10,000 items whose names are either all ASCII or one in two
// Greek or Cyrillic, with a query that a quarter of the names match ("broad") and one that 1 %
// match ("narrow"). The naive twin copies every item out of the repository, lower-cases every
// name with ICU's u_strToLower on every query and keeps those that contain the lower-cased
// query: the same views in the same order, checked before timing.
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "harness.hpp"
#include "service/api/items.hpp"
#include "unicode.hpp"

namespace service::bench {
namespace {

using api::items::CatalogItemView;
using db::repository::CatalogItem;
using db::repository::RecipientRepository;
using db::repository::ShopifyLinked;

constexpr std::size_t kItems = 10000;

// Name i: a template chosen by i % 4 and a group "(00)" to "(24)" chosen by i / 4, so that a
// template's word matches a quarter of the names and a template with its group 1 %. With mixed
// scripts, templates 1 and 3 are Cyrillic and Greek.
std::vector<std::string> item_names(bool mixed_scripts) {
  const char* ascii[] = {"Alpha Widget", "Beta Gadget Controller", "Gamma Headset Pro",
                         "Delta Charging Cable"};
  const char* mixed[] = {"Alpha Widget", "МОСКВА Контроллер", "Gamma Headset Pro",
                         "ΟΔΟΣ Ακουστικά ΣΕΤ"};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kItems; ++i) {
    char group[8];
    std::snprintf(group, sizeof group, "(%02zu)", i / 4 % 25);
    names.push_back(std::string(mixed_scripts ? mixed[i % 4] : ascii[i % 4]) + " " + group + " #" +
                    std::to_string(i));
  }
  return names;
}

const RecipientRepository& catalog(bool mixed_scripts) {
  static std::map<bool, std::unique_ptr<RecipientRepository>> built;
  auto& repository = built[mixed_scripts];
  if (!repository) {
    repository = std::make_unique<RecipientRepository>();
    const auto names = item_names(mixed_scripts);
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::optional<std::string> image;
      std::optional<std::string> product;
      if (i % 2 == 0) image = "https://img.example.com/items/" + std::to_string(i) + ".png";
      if (i % 3 == 0) product = "gid://shopify/Product/" + std::to_string(1000 + i);
      auto added = api::items::add_item(*repository, "pkg-" + std::to_string(i / 10), names[i],
                                        std::move(image), std::move(product));
      static_cast<void>(added);
    }
  }
  return *repository;
}

// ICU's full lower-casing of a UTF-8 text (root locale), through UTF-16 and back; the buffers
// are kept between calls, as a scan over many names would.
class IcuLower {
 public:
  std::string operator()(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    if (utf16_.size() < utf8.size() + 1) utf16_.resize(utf8.size() + 1);
    std::int32_t length16 = 0;
    u_strFromUTF8(utf16_.data(), static_cast<std::int32_t>(utf16_.size()), &length16, utf8.data(),
                  static_cast<std::int32_t>(utf8.size()), &status);
    // Lower-casing at most doubles a UTF-16 text (U+0130 becomes "i" and U+0307).
    const auto lowered_capacity = static_cast<std::size_t>(length16) * 2 + 1;
    if (lowered_.size() < lowered_capacity) lowered_.resize(lowered_capacity);
    const std::int32_t lowered_length =
        u_strToLower(lowered_.data(), static_cast<std::int32_t>(lowered_.size()), utf16_.data(),
                     length16, "", &status);
    std::string out(static_cast<std::size_t>(lowered_length) * 3, '\0');
    std::int32_t length8 = 0;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &length8, lowered_.data(),
                lowered_length, &status);
    if (U_FAILURE(status)) return std::string(utf8);
    out.resize(static_cast<std::size_t>(length8));
    return out;
  }

 private:
  std::u16string utf16_;
  std::u16string lowered_;
};

CatalogItemView view_of(const CatalogItem& item) {
  const auto* linked = std::get_if<ShopifyLinked>(&item.ownership_mode);
  return CatalogItemView{item.item_id, item.display_name, item.image_url,
                         linked ? std::optional(linked->shopify_product_id) : std::nullopt};
}

std::vector<CatalogItemView> naive_search(const RecipientRepository& repository,
                                          std::string_view query) {
  IcuLower lower;
  const std::string needle = lower(query);
  std::vector<CatalogItemView> views;
  for (const CatalogItem& item : repository.load_all_items()) {
    if (lower(item.display_name).find(needle) != std::string::npos) views.push_back(view_of(item));
  }
  return views;
}

struct SearchCase {
  const char* label;
  bool mixed_scripts;
  const char* query;
};

const SearchCase kSearches[] = {
    {"ascii_broad", false, "WIDGET"},
    {"ascii_narrow", false, "widget (07)"},
    {"mixed_broad", true, "ΑΚΟΥΣΤΙΚΆ"},
    {"mixed_narrow", true, "ΣΕΤ (07)"},
};

// Both variants of a case share its repository; the first to run compares their results.
bool search_twins_agree(benchmark::State& state, const SearchCase& search) {
  static std::map<const SearchCase*, std::size_t> hits;
  if (!hits.contains(&search)) {
    const auto& repository = catalog(search.mixed_scripts);
    auto ours = api::items::search_item_catalog(repository, search.query);
    if (ours != naive_search(repository, search.query)) {
      return twins_agree(state, false, std::string("search for ") + search.query);
    }
    hits[&search] = ours.size();
  }
  state.SetLabel(std::to_string(hits[&search]) + " hits");
  return true;
}

void search_lib(benchmark::State& state, const SearchCase* search) {
  if (!search_twins_agree(state, *search)) return;
  const auto& repository = catalog(search->mixed_scripts);
  for (auto _ : state) {
    benchmark::DoNotOptimize(api::items::search_item_catalog(repository, search->query));
  }
}

void search_naive(benchmark::State& state, const SearchCase* search) {
  if (!search_twins_agree(state, *search)) return;
  const auto& repository = catalog(search->mixed_scripts);
  for (auto _ : state) benchmark::DoNotOptimize(naive_search(repository, search->query));
}

const bool searches_registered = [] {
  for (const SearchCase& search : kSearches) {
    const std::string row = std::string("search_item_catalog/") + search.label;
    benchmark::RegisterBenchmark((row + "/lib").c_str(), search_lib, &search);
    benchmark::RegisterBenchmark((row + "/naive").c_str(), search_naive, &search);
  }
  return true;
}();

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Lower-casing alone, over the same 10,000 names. The ASCII twin runs on the all-ASCII names
// only: on the others it gives another result.
template <class Lower>
void lower_all(benchmark::State& state, Lower lower) {
  const auto names = item_names(state.range(0) != 0);
  for (const auto& name : names) {
    if (lower(name) != detail::to_lower_full(name)) {
      twins_agree(state, false, "lower-casing " + name);
      return;
    }
  }
  for (auto _ : state) {
    for (const auto& name : names) benchmark::DoNotOptimize(lower(name));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kItems));
}

void lower_lib(benchmark::State& state) {
  lower_all(state, [](std::string_view name) { return detail::to_lower_full(name); });
}

void lower_icu(benchmark::State& state) {
  lower_all(state, IcuLower{});
}

void lower_ascii(benchmark::State& state) {
  lower_all(state, ascii_lower);
}

// Argument: 0 for all-ASCII names, 1 for one name in two in Greek or Cyrillic.
BENCHMARK(lower_lib)->Name("to_lower_full/lib")->ArgName("mixed_scripts")->Arg(0)->Arg(1);
BENCHMARK(lower_icu)->Name("to_lower_full/icu")->ArgName("mixed_scripts")->Arg(0)->Arg(1);
BENCHMARK(lower_ascii)->Name("to_lower_full/ascii")->ArgName("mixed_scripts")->Arg(0);

}  // namespace
}  // namespace service::bench
