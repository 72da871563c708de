// What a database file costs the store: upsert_card on a file store beside the same on an
// in-memory store and beside SQLite's C API running the same statements with the same settings
// (WAL, synchronous = FULL), and the open of an up-to-date file beside a bare open that reads
// the history. The raw twins prepare every statement on every call, as the store does, so the
// ratio is what the store adds.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite/migrations.hpp"
#include "random.hpp"
#include "service/db/sqlite.hpp"
#include "sqlite_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using service::db::sqlite::CardRow;
using service::db::sqlite::SqliteStore;

constexpr int kCards = 100;  // the benchmark cycles over this many cards

// The tests' temporary folder: new and empty, removed with its files when it goes.
using BenchFolder = service::db::sqlite::testing::TempDirectory;

CardRow bench_card(int index) {
  CardRow card;
  card.card_id = "card-" + std::to_string(index);
  card.recipient_name = "Recipient " + std::to_string(index);
  card.email = "r" + std::to_string(index) + "@example.com";
  card.shipment_status = "In Transit";
  card.product_names = {"Headset", "Controller", "Cable"};
  card.notes = {{"2026-01-01", "ordered", std::nullopt}, {"2026-01-02", "shipped", std::nullopt}};
  return card;
}

// ---------------------------------------------------------------------------------------------
// The raw twin

void check(int code, sqlite3* db, const char* what) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

void exec(sqlite3* db, const char* sql) {
  check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

void exec(sqlite3& db, const char* sql) {
  exec(&db, sql);
}

struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& name) {
    check(sqlite3_open_v2(name.c_str(), &db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                              SQLITE_OPEN_EXRESCODE,
                          nullptr),
          db, "open");
    check(sqlite3_busy_timeout(db, 5000), db, "busy_timeout");
    exec(db, "PRAGMA foreign_keys = ON;");
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  ~Raw() { sqlite3_close_v2(db); }
};

struct Statement {
  sqlite3_stmt* handle = nullptr;
  Statement(sqlite3* db, const char* sql) {
    check(sqlite3_prepare_v2(db, sql, -1, &handle, nullptr), db, sql);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(handle); }
  void text(int index, const std::string& value) {
    sqlite3_bind_text(handle, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
  }
  void optional_text(int index, const std::optional<std::string>& value) {
    if (value) {
      text(index, *value);
    } else {
      sqlite3_bind_null(handle, index);
    }
  }
  void run(sqlite3* db) { check(sqlite3_step(handle), db, "step"); }
};

void raw_upsert_card(sqlite3* db, const CardRow& card) {
  exec(db, "BEGIN DEFERRED");
  {
    Statement upsert(
        db,
        "INSERT INTO cards (card_id, recipient_id, shopify_order_id, shopify_order_name, "
        "shopify_customer_id, recipient_name, email, shipment_status, shipment_status_date, "
        "partial_data, is_unassigned, unassigned_customer_name, last_updated_at, "
        "product_refs_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
        "ON CONFLICT(card_id) DO UPDATE SET recipient_id = excluded.recipient_id, "
        "shopify_order_id = excluded.shopify_order_id, "
        "shopify_order_name = excluded.shopify_order_name, "
        "shopify_customer_id = excluded.shopify_customer_id, "
        "recipient_name = excluded.recipient_name, email = excluded.email, "
        "shipment_status = excluded.shipment_status, "
        "shipment_status_date = excluded.shipment_status_date, "
        "partial_data = excluded.partial_data, is_unassigned = excluded.is_unassigned, "
        "unassigned_customer_name = excluded.unassigned_customer_name, "
        "last_updated_at = excluded.last_updated_at, "
        "product_refs_json = excluded.product_refs_json");
    upsert.text(1, card.card_id);
    upsert.optional_text(2, card.recipient_id);
    upsert.optional_text(3, card.shopify_order_id);
    upsert.optional_text(4, card.shopify_order_name);
    upsert.optional_text(5, card.shopify_customer_id);
    upsert.optional_text(6, card.recipient_name);
    upsert.optional_text(7, card.email);
    upsert.optional_text(8, card.shipment_status);
    upsert.optional_text(9, card.shipment_status_date);
    sqlite3_bind_int64(upsert.handle, 10, card.partial_data ? 1 : 0);
    sqlite3_bind_int64(upsert.handle, 11, card.is_unassigned ? 1 : 0);
    upsert.optional_text(12, card.unassigned_customer_name);
    if (card.last_updated_at) {
      sqlite3_bind_int64(upsert.handle, 13, *card.last_updated_at);
    } else {
      sqlite3_bind_null(upsert.handle, 13);
    }
    upsert.text(14, card.product_refs_json);
    upsert.run(db);
  }
  {
    Statement remove(db, "DELETE FROM card_product_names WHERE card_id = ?1");
    remove.text(1, card.card_id);
    remove.run(db);
  }
  for (std::size_t position = 0; position < card.product_names.size(); ++position) {
    Statement insert(db,
                     "INSERT INTO card_product_names (card_id, position, name) "
                     "VALUES (?1, ?2, ?3)");
    insert.text(1, card.card_id);
    sqlite3_bind_int64(insert.handle, 2, static_cast<sqlite3_int64>(position));
    insert.text(3, card.product_names[position]);
    insert.run(db);
  }
  std::vector<std::pair<std::string, std::string>> stored;
  {
    Statement select(db, "SELECT note_date, content FROM notes WHERE card_id = ?1");
    select.text(1, card.card_id);
    while (sqlite3_step(select.handle) == SQLITE_ROW) {
      stored.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select.handle, 0)),
                          reinterpret_cast<const char*>(sqlite3_column_text(select.handle, 1)));
    }
  }
  for (const auto& [date, content] : stored) {
    bool kept = false;
    for (const auto& note : card.notes) kept |= note.note_date == date && note.content == content;
    if (kept) continue;
    Statement remove(db,
                     "DELETE FROM notes WHERE card_id = ?1 AND note_date = ?2 AND content = ?3");
    remove.text(1, card.card_id);
    remove.text(2, date);
    remove.text(3, content);
    remove.run(db);
  }
  for (const auto& note : card.notes) {
    bool known = false;
    for (const auto& [date, content] : stored) {
      known |= note.note_date == date && note.content == content;
    }
    if (known) continue;
    Statement insert(db, "INSERT INTO notes (card_id, note_date, content) VALUES (?1, ?2, ?3)");
    insert.text(1, card.card_id);
    insert.text(2, note.note_date);
    insert.text(3, note.content);
    insert.run(db);
  }
  exec(db, "COMMIT");
}

// The schema, set up by the migration runner as a store's is (untimed).
void raw_migrate(sqlite3* db) {
  const auto& migrations = service::db::sqlite::detail::embedded_migrations();
  if (!migrations || !service::db::sqlite::detail::run_migrations(*db, *migrations)) {
    throw std::runtime_error("migrations failed");
  }
}

SqliteStore must(auto opened) {
  if (!opened) throw std::runtime_error(opened.error().message());
  return std::move(*opened);
}

// Both twins leave the same cards behind: checked once, before anything is timed.
void check_twins_agree() {
  BenchFolder folder;
  auto store = must(service::db::sqlite::open_in_memory());
  Raw raw(":memory:");
  raw_migrate(raw.db);
  for (int round = 0; round < 2; ++round) {
    for (int index = 0; index < 3; ++index) {
      CardRow card = bench_card(index);
      if (round == 1) card.notes.erase(card.notes.begin());
      if (!store.upsert_card(card)) throw std::runtime_error("upsert_card failed");
      raw_upsert_card(raw.db, card);
    }
  }
  auto from_store = store.read_all_cards();
  if (!store.backup_to(folder / "store.db")) throw std::runtime_error("backup failed");
  auto copy = must(service::db::sqlite::open_file(folder / "store.db"));
  // The raw database read back through a store: the same reader for both.
  sqlite3_backup* backup = nullptr;
  {
    Raw file((folder / "raw.db").string());
    backup = sqlite3_backup_init(file.db, "main", raw.db, "main");
    sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
  }
  auto raw_copy = must(service::db::sqlite::open_file(folder / "raw.db"));
  if (*from_store != *raw_copy.read_all_cards() || *from_store != *copy.read_all_cards()) {
    throw std::runtime_error("the raw twin of upsert_card writes other cards than the store");
  }
}

void check_twins_agree_once() {
  static const bool checked = (check_twins_agree(), true);
  (void)checked;
}

// ---------------------------------------------------------------------------------------------
// Benchmarks

void BM_UpsertCard_FileStore(benchmark::State& state) {
  check_twins_agree_once();
  BenchFolder folder;
  auto store = must(service::db::sqlite::open_file(folder / "store.db"));
  int index = 0;
  for (auto _ : state) {
    if (!store.upsert_card(bench_card(index++ % kCards))) state.SkipWithError("upsert failed");
  }
}

void BM_UpsertCard_FileRaw(benchmark::State& state) {
  check_twins_agree_once();
  BenchFolder folder;
  must(service::db::sqlite::open_file(folder / "store.db"));  // the schema, as the store has it
  Raw raw((folder / "store.db").string());
  exec(raw.db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
  int index = 0;
  for (auto _ : state) raw_upsert_card(raw.db, bench_card(index++ % kCards));
}

void BM_UpsertCard_MemoryStore(benchmark::State& state) {
  check_twins_agree_once();
  auto store = must(service::db::sqlite::open_in_memory());
  int index = 0;
  for (auto _ : state) {
    if (!store.upsert_card(bench_card(index++ % kCards))) state.SkipWithError("upsert failed");
  }
}

void BM_UpsertCard_MemoryRaw(benchmark::State& state) {
  check_twins_agree_once();
  Raw raw(":memory:");
  raw_migrate(raw.db);
  int index = 0;
  for (auto _ : state) raw_upsert_card(raw.db, bench_card(index++ % kCards));
}

void BM_OpenUpToDateFile_Store(benchmark::State& state) {
  BenchFolder folder;
  must(service::db::sqlite::open_file(folder / "store.db"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(service::db::sqlite::open_file(folder / "store.db")));
  }
}

// Open, the same connection settings, the history rows read, the journal mode asked.
void BM_OpenUpToDateFile_Raw(benchmark::State& state) {
  BenchFolder folder;
  must(service::db::sqlite::open_file(folder / "store.db"));
  const std::string name = (folder / "store.db").string();
  for (auto _ : state) {
    Raw raw(name);
    exec(raw.db, "PRAGMA synchronous = FULL;");
    exec(raw.db, "BEGIN DEFERRED");
    Statement exists(raw.db,
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                     "name = 'schema_history'");
    exists.run(raw.db);
    Statement history(raw.db,
                      "SELECT version, name, applied_on, checksum FROM schema_history "
                      "ORDER BY version ASC;");
    while (sqlite3_step(history.handle) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(history.handle, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(history.handle, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(history.handle, 2));
      benchmark::DoNotOptimize(sqlite3_column_text(history.handle, 3));
    }
    exec(raw.db, "COMMIT");
    Statement mode(raw.db, "PRAGMA journal_mode;");
    mode.run(raw.db);
  }
}

// One new card written into a file store that already holds `range(0)` cards: the store's
// indexes keep the cost flat as the file grows (wall time is mostly the commit's flush; the CPU
// time shows the scans that the indexes spare).
void BM_UpsertCard_GrowingFile(benchmark::State& state) {
  BenchFolder folder;
  auto store = must(service::db::sqlite::open_file(folder / "store.db"));
  const auto existing = static_cast<int>(state.range(0));
  std::vector<CardRow> batch;
  for (int index = 0; index < existing; ++index) {
    batch.push_back(bench_card(index));
    if (batch.size() == 1000 || index + 1 == existing) {
      if (!store.upsert_cards(batch)) throw std::runtime_error("fill failed");
      batch.clear();
    }
  }
  int index = existing;
  for (auto _ : state) {
    if (!store.upsert_card(bench_card(index++))) state.SkipWithError("upsert failed");
  }
}

// A product rewritten while 1,000 units refer to it: REPLACE deletes the row first, and the
// foreign-key check then looks for units of the product, by index in a file store or by a scan
// of every unit without one.
void product_with_units(const SqliteStore& store) {
  if (!store.upsert_product({"P", "Headset", {}, {}, {}})) throw std::runtime_error("product");
  store.with_connection([](sqlite3& db) {
    exec(db,
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
         "INSERT INTO serial_instances (serial_id, product_id, state) "
         "SELECT 'SN-' || i, 'P', 'Available' FROM n");
    // Other products' units, so that a scan has something to wade through.
    exec(db,
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
         "INSERT INTO products (product_id, name) SELECT 'Q-' || i, 'Other' FROM n");
    exec(db,
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999) "
         "INSERT INTO serial_instances (serial_id, product_id, state) "
         "SELECT 'SQ-' || i, 'Q-' || (i % 50), 'Available' FROM n");
  });
}

void BM_UpsertProduct_FileIndexed(benchmark::State& state) {
  BenchFolder folder;
  auto store = must(service::db::sqlite::open_file(folder / "store.db"));
  product_with_units(store);
  for (auto _ : state) {
    if (!store.upsert_product({"P", "Headset", {}, {}, {}})) state.SkipWithError("upsert failed");
  }
}

void BM_UpsertProduct_FileWithoutIndexes(benchmark::State& state) {
  BenchFolder folder;
  auto store = must(service::db::sqlite::open_file(folder / "store.db"));
  store.with_connection([](sqlite3& db) {
    exec(db,
         "DROP INDEX serial_instances_by_product; DROP INDEX serial_instances_by_card; "
         "DROP INDEX card_product_names_by_card; DROP INDEX notes_by_card; "
         "DROP INDEX pending_edits_by_entity;");
  });
  product_with_units(store);
  for (auto _ : state) {
    if (!store.upsert_product({"P", "Headset", {}, {}, {}})) state.SkipWithError("upsert failed");
  }
}

// 1,000 cards into a file store: one transaction for the batch, or one per card.
void BM_ThousandCards_FileBatch(benchmark::State& state) {
  BenchFolder folder;
  auto store = must(service::db::sqlite::open_file(folder / "store.db"));
  int round = 0;
  for (auto _ : state) {
    std::vector<CardRow> batch;
    for (int index = 0; index < 1000; ++index) batch.push_back(bench_card(round * 1000 + index));
    ++round;
    if (!store.upsert_cards(batch)) state.SkipWithError("batch failed");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_ThousandCards_FileSingles(benchmark::State& state) {
  BenchFolder folder;
  auto store = must(service::db::sqlite::open_file(folder / "store.db"));
  int round = 0;
  for (auto _ : state) {
    for (int index = 0; index < 1000; ++index) {
      if (!store.upsert_card(bench_card(round * 1000 + index))) state.SkipWithError("failed");
    }
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

BENCHMARK(BM_UpsertCard_GrowingFile)
    ->Name("upsert_card_growing_file/lib")
    ->UseRealTime()
    ->ArgName("cards")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000);
BENCHMARK(BM_UpsertProduct_FileIndexed)->Name("upsert_product_1000_units/lib")->UseRealTime();
BENCHMARK(BM_UpsertProduct_FileWithoutIndexes)
    ->Name("upsert_product_1000_units/no_indexes")
    ->UseRealTime();
BENCHMARK(BM_ThousandCards_FileBatch)->Name("thousand_cards/lib")->UseRealTime()->Iterations(3);
BENCHMARK(BM_ThousandCards_FileSingles)
    ->Name("thousand_cards/singles")
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_UpsertCard_FileStore)->Name("upsert_card_file/lib")->UseRealTime();
BENCHMARK(BM_UpsertCard_FileRaw)->Name("upsert_card_file/raw")->UseRealTime();
BENCHMARK(BM_UpsertCard_MemoryStore)->Name("upsert_card_memory/lib");
BENCHMARK(BM_UpsertCard_MemoryRaw)->Name("upsert_card_memory/raw");
BENCHMARK(BM_OpenUpToDateFile_Store)->Name("open_file_up_to_date/lib")->UseRealTime();
BENCHMARK(BM_OpenUpToDateFile_Raw)->Name("open_file_up_to_date/raw")->UseRealTime();

}  // namespace
