// The UTF-8 check that every text read from or written to the store passes, beside the check it
// replaced ("code_point": one code point at a time through utf8proc), over the texts of 1,000
// cards (one recipient name in five outside ASCII) or over names half in Greek or Cyrillic.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "store_data.hpp"
#include "unicode.hpp"
#include "utf8_reference.hpp"

namespace service::bench {
namespace {

std::vector<std::string> texts(bool mixed_scripts) {
  std::vector<std::string> result;
  for (std::size_t i = 0; i < 1000; ++i) {
    if (mixed_scripts) {
      result.push_back(i % 2 == 0 ? "Гарнитура ПРО " + std::to_string(i)
                                  : "ΟΔΟΣ Ακουστικά ΣΕΤ " + std::to_string(i));
      result.push_back("Gamma Headset Pro " + std::to_string(i));
      continue;
    }
    const db::sqlite::CardRow card = make_card(i);
    for (const auto* text : {&card.recipient_name, &card.shopify_order_id, &card.email,
                             &card.shipment_status, &card.shipment_status_date}) {
      if (*text) result.push_back(**text);
    }
    result.push_back(card.card_id);
    result.push_back(card.product_refs_json);
    for (const auto& name : card.product_names) result.push_back(name);
    for (const auto& note : card.notes) result.push_back(note.content);
  }
  return result;
}

template <class Check>
void check_all(benchmark::State& state, Check check) {
  const auto all = texts(state.range(0) != 0);
  std::int64_t bytes = 0;
  for (const auto& text : all) {
    bytes += static_cast<std::int64_t>(text.size());
    if (check(text) != detail::valid_by_code_points(text)) {
      twins_agree(state, false, text);
      return;
    }
  }
  for (auto _ : state) {
    for (const auto& text : all) benchmark::DoNotOptimize(check(text));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void utf8_lib(benchmark::State& state) {
  check_all(state, [](std::string_view text) { return detail::is_valid_utf8(text); });
}

void utf8_code_point(benchmark::State& state) {
  check_all(state, detail::valid_by_code_points);
}

// Argument: 0 for the texts of cards, 1 for names half in Greek or Cyrillic.
BENCHMARK(utf8_lib)->Name("is_valid_utf8/lib")->ArgName("mixed_scripts")->Arg(0)->Arg(1);
BENCHMARK(utf8_code_point)
    ->Name("is_valid_utf8/code_point")
    ->ArgName("mixed_scripts")
    ->Arg(0)
    ->Arg(1);

}  // namespace
}  // namespace service::bench
