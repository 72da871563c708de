// Reading Shopify orders and importing them into a file store:
// - read_bulk_orders: 100 MB of a bulk query's JSON Lines read into Order records by the order
//   stream ("lib") beside simdjson's own parse of the same bytes into its document, one line after
//   another, with no record built: parse_many over the whole buffer on this thread ("simdjson")
//   and parse of each line with one parser ("simdjson_lines", what a reader of a stream must do
//   at least).
// - import_orders: service-store's import of 100,000 orders into a new file store ("lib") beside
//   upsert_cards of the same cards alone, in the same batches of 1000 ("upsert_cards"). Real time:
//   commits wait for the disk.
// - import_orders_peak: the built service-store importing 10,000 and 100,000 orders, as a child
//   process, with its peak resident memory as the counter peak_MiB (flat: the file is streamed).
// - read_bulk_orders_shuffled: the same 100 MB with its lines shuffled ("lib") beside the grouped
//   file ("grouped"): what a file whose child lines are anywhere costs over one whose lines follow
//   their orders.
// - import_orders_shuffled, import_orders_peak_shuffled: the import and its peak memory for a
//   shuffled file of the same orders.
// - read_rest_large_order: a REST list holding one order of 12 or 48 MB (its line items) read by
//   the order stream ("lib") beside read_orders on the whole document ("whole"): the stream's
//   time grows with the order's size, not its square.
// The data is generated here, never committed.
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "child_peak.hpp"
#include "harness.hpp"
#include "import_stores.hpp"
#include "service/db/sqlite.hpp"
#include "service/sync/shopify_json.hpp"
#include "service/sync/shopify_json_card.hpp"
#include "sqlite_test_support.hpp"

namespace service::bench {
namespace {

namespace fs = std::filesystem;
namespace sj = sync::shopify_json;
using db::sqlite::CardRow;
using Folder = db::sqlite::testing::TempDirectory;

// One order of a bulk export: the order line with its fulfillments, two line items and the
// fulfillment's line item, about 900 bytes.
void append_bulk_order(std::string& out, std::uint64_t i) {
  const std::string order = "gid://shopify/Order/" + std::to_string(9007199254740993ULL + i);
  const std::string fulfillment = "gid://shopify/Fulfillment/" + std::to_string(7 * i);
  static const char* const kStatuses[] = {"FULFILLED", "IN_TRANSIT", "DELIVERED", "LABEL_PRINTED"};
  out += "{\"id\":\"" + order + "\",\"name\":\"#" + std::to_string(1000 + i) +
         "\",\"email\":\"buyer" + std::to_string(i) +
         "@example.com\",\"updatedAt\":\"2026-03-02T11:30:00Z\",\"cancelledAt\":null,"
         "\"displayFulfillmentStatus\":\"FULFILLED\",\"customer\":{\"id\":\"gid://shopify/"
         "Customer/" +
         std::to_string(5000 + i) +
         "\",\"firstName\":\"Åsa\",\"lastName\":\"Lind\"},\"fulfillments\":[{\"id\":\"" +
         fulfillment + "\",\"status\":\"SUCCESS\",\"displayStatus\":\"" + kStatuses[i % 4] +
         "\",\"trackingInfo\":[{\"company\":\"UPS\",\"number\":\"1Z" + std::to_string(i) +
         "\",\"url\":null}]}]}\n";
  for (int item = 0; item < 2; ++item) {
    out += "{\"id\":\"gid://shopify/LineItem/" + std::to_string(3 * i + std::uint64_t(item)) +
           "\",\"title\":\"" + (item == 0 ? "Headset" : "Controller") +
           "\",\"quantity\":1,\"originalUnitPriceSet\":{\"shopMoney\":{\"amount\":\"199.0\","
           "\"currencyCode\":\"CAD\"}},\"product\":{\"id\":\"gid://shopify/Product/" +
           std::to_string(632910392 + item) + "\"},\"__parentId\":\"" + order + "\"}\n";
  }
  out += "{\"id\":\"gid://shopify/FulfillmentLineItem/" + std::to_string(i) +
         "\",\"quantity\":1,\"lineItem\":{\"product\":{\"id\":\"gid://shopify/Product/"
         "632910392\"}},\"__parentId\":\"" +
         fulfillment + "\"}\n";
}

std::string bulk_orders(std::uint64_t count) {
  std::string text;
  for (std::uint64_t i = 0; i < count; ++i) append_bulk_order(text, i);
  return text;
}

// 100 MB of bulk lines, made once.
const std::string& hundred_megabytes() {
  static const std::string text = [] {
    std::string out;
    for (std::uint64_t i = 0; out.size() < 100'000'000; ++i) append_bulk_order(out, i);
    return out;
  }();
  return text;
}

// The lines of `text` in an order of a fixed seed's choosing, as a bulk query that does not group
// child lines under their parents may write them.
std::string shuffled_lines(const std::string& text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text.data() + at, end - at);
    at = end + 1;
  }
  std::mt19937 random(20260103);
  std::shuffle(lines.begin(), lines.end(), random);
  std::string out;
  out.reserve(text.size() + 1);
  for (const std::string_view line : lines) out.append(line).append(1, '\n');
  return out;
}

const std::string& hundred_megabytes_shuffled() {
  static const std::string text = shuffled_lines(hundred_megabytes());
  return text;
}

// An istream over bytes already in memory, so the reader's figure is not a copy's.
// It seeks, as a file does, so that the reader reads it as it reads import-orders' files.
class MemoryBuffer : public std::streambuf {
 public:
  explicit MemoryBuffer(const std::string& text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir from, std::ios_base::openmode) override {
    const off_type base = from == std::ios_base::beg   ? 0
                          : from == std::ios_base::cur ? gptr() - eback()
                                                       : egptr() - eback();
    const off_type target = base + offset;
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }
};

std::size_t read_orders_lib(const std::string& text) {
  MemoryBuffer buffer(text);
  std::istream input(&buffer);
  sj::OrderStreamReader reader(input);
  std::size_t orders = 0;
  while (auto item = reader.next()) {
    if (!item->order) fail("read_bulk_orders: " + item->order.error().message());
    orders += 1;
    benchmark::DoNotOptimize(item->order->fulfillments.data());
  }
  return orders;
}

// simdjson's parse of every line, as the document it builds for each; counts order lines.
std::size_t read_orders_simdjson(const simdjson::padded_string& text) {
  simdjson::dom::parser parser;
  // On one thread: the benchmark counts its own thread's CPU time, and a first stage run on
  // another thread would go uncounted.
  parser.threaded = false;
  simdjson::dom::document_stream documents;
  if (parser.parse_many(text).get(documents) != simdjson::SUCCESS) fail("parse_many");
  std::size_t orders = 0;
  for (auto document : documents) {
    simdjson::dom::element root;
    if (document.get(root) != simdjson::SUCCESS) fail("parse_many: a bad line");
    simdjson::dom::element parent;
    orders += root.at_key("__parentId").get(parent) != simdjson::SUCCESS;
  }
  return orders;
}

// simdjson's parse of one line at a time with one parser, as a reader of a stream must parse.
std::size_t read_orders_simdjson_lines(const std::string& text) {
  simdjson::dom::parser parser;
  std::size_t orders = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    simdjson::dom::element root;
    if (parser.parse(text.data() + at, end - at).get(root) != simdjson::SUCCESS) fail("parse");
    simdjson::dom::element parent;
    orders += root.at_key("__parentId").get(parent) != simdjson::SUCCESS;
    at = end + 1;
  }
  return orders;
}

void read_bulk_orders_lib(benchmark::State& state) {
  const std::string& text = hundred_megabytes();
  for (auto _ : state) benchmark::DoNotOptimize(read_orders_lib(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_bulk_orders_simdjson(benchmark::State& state) {
  const std::string& text = hundred_megabytes();
  static const simdjson::padded_string padded(text);
  if (!twins_agree(state, read_orders_simdjson(padded) == read_orders_lib(text), "order counts")) {
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_orders_simdjson(padded));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_bulk_orders_simdjson_lines(benchmark::State& state) {
  const std::string& text = hundred_megabytes();
  if (!twins_agree(state, read_orders_simdjson_lines(text) == read_orders_lib(text),
                   "order counts")) {
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_orders_simdjson_lines(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_bulk_orders_shuffled_lib(benchmark::State& state) {
  const std::string& text = hundred_megabytes_shuffled();
  if (!twins_agree(state, read_orders_lib(text) == read_orders_lib(hundred_megabytes()),
                   "order counts")) {
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_orders_lib(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(read_bulk_orders_lib)->Name("read_bulk_orders/lib")->Unit(benchmark::kMillisecond);
BENCHMARK(read_bulk_orders_shuffled_lib)
    ->Name("read_bulk_orders_shuffled/lib")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(read_bulk_orders_lib)
    ->Name("read_bulk_orders_shuffled/grouped")
    ->Unit(benchmark::kMillisecond);

// A REST list of one order with `megabytes` MB of line items.
std::string rest_large_order(std::size_t megabytes) {
  std::string text = "{\"orders\": [{\"id\": 1, \"name\": \"#1\", \"line_items\": [";
  for (std::uint64_t i = 1; text.size() < megabytes * 1'000'000; ++i) {
    if (i != 1) text += ',';
    text += "{\"id\": " + std::to_string(i) +
            ", \"product_id\": 632910392, \"title\": \"Headset\", \"quantity\": 1}";
  }
  text += "]}]}";
  return text;
}

const std::string& rest_large_order_of(std::int64_t megabytes) {
  static std::map<std::int64_t, std::string> made;
  auto [at, inserted] = made.try_emplace(megabytes);
  if (inserted) at->second = rest_large_order(static_cast<std::size_t>(megabytes));
  return at->second;
}

std::size_t rest_line_items_stream(const std::string& text) {
  MemoryBuffer buffer(text);
  std::istream input(&buffer);
  sj::OrderStreamReader reader(input);
  std::size_t items = 0;
  while (auto item = reader.next()) {
    if (!item->order) fail("read_rest_large_order: " + item->order.error().message());
    items += item->order->line_items.size();
  }
  return items;
}

std::size_t rest_line_items_whole(const std::string& text) {
  auto orders = sj::read_orders(text);
  if (!orders) fail("read_rest_large_order: " + orders.error().message());
  return orders->at(0).line_items.size();
}

void read_rest_large_order_lib(benchmark::State& state) {
  const std::string& text = rest_large_order_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(rest_line_items_stream(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_rest_large_order_whole(benchmark::State& state) {
  const std::string& text = rest_large_order_of(state.range(0));
  if (!twins_agree(state, rest_line_items_stream(text) == rest_line_items_whole(text),
                   "line item counts")) {
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(rest_line_items_whole(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(read_rest_large_order_lib)
    ->Name("read_rest_large_order/lib")
    ->Arg(12)
    ->Arg(48)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(read_rest_large_order_whole)
    ->Name("read_rest_large_order/whole")
    ->Arg(12)
    ->Arg(48)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(read_bulk_orders_simdjson_lines)
    ->Name("read_bulk_orders/simdjson_lines")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(read_bulk_orders_simdjson)
    ->Name("read_bulk_orders/simdjson")
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// The import

constexpr std::uint64_t kImportOrders = 100'000;

struct ImportData {
  Folder folder;
  fs::path orders;
  fs::path shuffled;           // the same lines in another order
  std::vector<CardRow> cards;  // what the import makes of them
};

const ImportData& import_data() {
  static const std::unique_ptr<ImportData> data = [] {
    auto made = std::make_unique<ImportData>();
    made->orders = made->folder / "orders.jsonl";
    const std::string text = bulk_orders(kImportOrders);
    std::ofstream(made->orders, std::ios::binary) << text;
    made->shuffled = made->folder / "shuffled.jsonl";
    std::ofstream(made->shuffled, std::ios::binary) << shuffled_lines(text);
    std::istringstream input(text);
    sj::OrderStreamReader reader(input);
    while (auto item = reader.next()) {
      if (!item->order) fail("import data: " + item->order.error().message());
      CardRow card;
      card.card_id = item->order->id;
      sj::fill_card_from_order(*item->order, card);
      made->cards.push_back(std::move(card));
    }
    return made;
  }();
  return *data;
}

void run_upserts(const fs::path& file, const std::vector<CardRow>& cards) {
  auto store = db::sqlite::open_file(file);
  if (!store) fail("open_file");
  for (std::size_t at = 0; at < cards.size(); at += store_tool::kImportBatch) {
    const std::size_t count = std::min(store_tool::kImportBatch, cards.size() - at);
    if (!store->upsert_cards(std::span(cards).subspan(at, count))) fail("upsert_cards");
  }
}

// import-orders of `orders` into new stores, one per iteration.
void time_imports(benchmark::State& state, const fs::path& orders) {
  Folder folder;
  int counter = 0;
  time_in_new_stores(state, folder, counter,
                     [&](const fs::path& file) { run_import(file, orders); });
}

void import_orders_lib(benchmark::State& state) {
  time_imports(state, import_data().orders);
}

void import_orders_shuffled_lib(benchmark::State& state) {
  const ImportData& data = import_data();
  Folder folder;
  int counter = 0;
  const fs::path grouped = new_store(folder, counter);
  run_import(grouped, data.orders);
  const fs::path shuffled = new_store(folder, counter);
  run_import(shuffled, data.shuffled);
  if (!twins_agree(state, cards_of(grouped) == cards_of(shuffled), "the cards of both files")) {
    return;
  }
  time_imports(state, data.shuffled);
}

void import_orders_upsert_cards(benchmark::State& state) {
  const ImportData& data = import_data();
  Folder folder;
  int counter = 0;
  const fs::path by_import = new_store(folder, counter);
  run_import(by_import, data.orders);
  const fs::path by_upserts = new_store(folder, counter);
  run_upserts(by_upserts, data.cards);
  if (!twins_agree(state, cards_of(by_import) == cards_of(by_upserts), "the stored cards")) {
    return;
  }
  time_in_new_stores(state, folder, counter,
                     [&](const fs::path& file) { run_upserts(file, data.cards); });
}

BENCHMARK(import_orders_lib)
    ->Name("import_orders/lib")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(import_orders_upsert_cards)
    ->Name("import_orders/upsert_cards")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(import_orders_shuffled_lib)
    ->Name("import_orders_shuffled/lib")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(import_orders_upsert_cards)
    ->Name("import_orders_shuffled/upsert_cards")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// The import's peak memory, as a process of its own

#ifdef SERVICE_STORE_PATH
// Runs service-store import-orders; false when it did not succeed. `peak` as
// wait_reporting_peak reads it.
bool run_store_tool(const fs::path& store, const fs::path& orders, long& peak) {
  return run_reporting_peak({SERVICE_STORE_PATH, "import-orders", store.string(), orders.string()},
                            peak);
}

void measure_peak(benchmark::State& state, bool shuffle) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  Folder folder;
  const fs::path orders = folder / "orders.jsonl";
  const std::string text = bulk_orders(count);
  std::ofstream(orders, std::ios::binary) << (shuffle ? shuffled_lines(text) : text);
  peak_in_new_stores(
      state, folder, "service-store import-orders did not succeed",
      [&](const fs::path& file, long& peak) { return run_store_tool(file, orders, peak); });
}

void import_orders_peak(benchmark::State& state) {
  measure_peak(state, false);
}

void import_orders_peak_shuffled(benchmark::State& state) {
  measure_peak(state, true);
}

BENCHMARK(import_orders_peak)
    ->Name("import_orders_peak/lib")
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(import_orders_peak_shuffled)
    ->Name("import_orders_peak_shuffled/lib")
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace service::bench
