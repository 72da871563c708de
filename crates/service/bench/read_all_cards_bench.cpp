// read_all_cards over stores of 100 to 10,000 cards beside a raw twin: the same three queries
// through SQLite's C API, filling the same records, each card's product names and notes taken
// in query order as both child queries come sorted by card. The twin checks nothing SQLite does
// not: no storage classes, no UTF-8. Its records must equal the library's, checked before timing.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "raw_sqlite.hpp"
#include "service/db/sqlite.hpp"
#include "store_data.hpp"

namespace service::bench {
namespace {

using db::sqlite::CardRow;
using db::sqlite::NoteRow;
using db::sqlite::SqliteStore;

std::vector<CardRow> raw_read_all_cards(sqlite3& connection) {
  std::vector<CardRow> cards;
  {
    RawStatement select(connection,
                        "SELECT card_id, recipient_id, shopify_order_id, shopify_order_name, "
                        "shopify_customer_id, recipient_name, email, shipment_status, "
                        "shipment_status_date, partial_data, is_unassigned, "
                        "unassigned_customer_name, last_updated_at, product_refs_json, "
                        "github_issue_number FROM cards ORDER BY card_id");
    while (select.step()) {
      CardRow& card = cards.emplace_back();
      card.card_id = select.text(0);
      card.recipient_id = select.optional_text(1);
      card.shopify_order_id = select.optional_text(2);
      card.shopify_order_name = select.optional_text(3);
      card.shopify_customer_id = select.optional_text(4);
      card.recipient_name = select.optional_text(5);
      card.email = select.optional_text(6);
      card.shipment_status = select.optional_text(7);
      card.shipment_status_date = select.optional_text(8);
      card.partial_data = select.int64(9) != 0;
      card.is_unassigned = select.int64(10) != 0;
      card.unassigned_customer_name = select.optional_text(11);
      card.last_updated_at = select.optional_int64(12);
      if (!select.is_null(13)) card.product_refs_json = select.text(13);
      card.github_issue_number = select.optional_int64(14);
    }
  }
  // Children arrive grouped by card in card order: walk the cards alongside.
  {
    RawStatement select(connection,
                        "SELECT card_id, name FROM card_product_names ORDER BY card_id, position");
    std::size_t at = 0;
    while (select.step()) {
      const std::string_view id = select.text_view(0);
      while (at < cards.size() && cards[at].card_id < id) ++at;
      if (at < cards.size() && cards[at].card_id == id) {
        cards[at].product_names.push_back(select.text(1));
      }
    }
  }
  {
    RawStatement select(
        connection,
        "SELECT card_id, note_date, content, author FROM notes ORDER BY card_id, id DESC");
    std::size_t at = 0;
    while (select.step()) {
      const std::string_view id = select.text_view(0);
      while (at < cards.size() && cards[at].card_id < id) ++at;
      if (at < cards.size() && cards[at].card_id == id) {
        cards[at].notes.push_back(NoteRow{select.text(1), select.text(2), select.optional_text(3)});
      }
    }
  }
  return cards;
}

struct Fixture {
  std::unique_ptr<SqliteStore> store;
  bool agree = false;
};

// A store of `count` cards, written through upsert_card once per size and read by both
// variants; the first use compares their records.
const Fixture& fixture(std::size_t count) {
  static std::map<std::size_t, Fixture> built;
  Fixture& fixture = built[count];
  if (!fixture.store) {
    auto store = db::sqlite::open_in_memory();
    if (!store) {
      std::fprintf(stderr, "service-bench: %s\n", store.error().message().c_str());
      std::abort();
    }
    fixture.store = std::make_unique<SqliteStore>(std::move(*store));
    bool written = true;
    for (std::size_t i = 0; i < count && written; ++i) {
      written = fixture.store->upsert_card(make_card(i)).has_value();
    }
    auto ours = fixture.store->read_all_cards();
    auto theirs = fixture.store->with_connection(raw_read_all_cards);
    fixture.agree = written && ours && ours->size() == count && *ours == theirs;
  }
  return fixture;
}

void read_lib(benchmark::State& state) {
  const Fixture& data = fixture(static_cast<std::size_t>(state.range(0)));
  if (!twins_agree(state, data.agree, "cards read")) return;
  for (auto _ : state) benchmark::DoNotOptimize(data.store->read_all_cards());
}

void read_raw(benchmark::State& state) {
  const Fixture& data = fixture(static_cast<std::size_t>(state.range(0)));
  if (!twins_agree(state, data.agree, "cards read")) return;
  for (auto _ : state) benchmark::DoNotOptimize(data.store->with_connection(raw_read_all_cards));
}

// Argument: the number of cards in the store.
BENCHMARK(read_lib)->Name("read_all_cards/lib")->ArgName("cards")->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(read_raw)->Name("read_all_cards/raw")->ArgName("cards")->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace service::bench
