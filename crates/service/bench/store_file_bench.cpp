// What a database file costs the store, and what its own indexes and batches save: upsert_card
// on a file store beside the raw twin with the same file settings (WAL, synchronous = FULL); the
// open of an up-to-date file beside a bare open that reads the history; a card written into a
// file that already holds 100 to 100,000 cards; a product rewritten while 1,000 units refer to
// it, with and without the store's indexes; 1,000 cards as one batch beside 1,000 single writes.
// File rows count real time: a commit waits for the disk.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/sqlite/migrations.hpp"
#include "harness.hpp"
#include "raw_sqlite.hpp"
#include "raw_store.hpp"
#include "service/db/sqlite.hpp"
#include "sqlite_test_support.hpp"
#include "store_data.hpp"

namespace service::bench {
namespace {

namespace fs = std::filesystem;
using db::sqlite::CardRow;
using db::sqlite::SqliteStore;
using Folder = db::sqlite::testing::TempDirectory;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "service-bench: %s\n", what.c_str());
  std::abort();
}

SqliteStore open_file_store(const fs::path& file) {
  auto store = db::sqlite::open_file(file);
  if (!store) fail("open_file: " + store.error().message());
  return std::move(*store);
}

// A connection to `file` set up as a file store's: busy time-out, foreign keys, WAL, FULL.
struct RawFile {
  explicit RawFile(const fs::path& file) {
    if (sqlite3_open_v2(file.string().c_str(), &connection,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                        nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(connection, 5000) != SQLITE_OK ||
        !raw_batch(*connection,
                   "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; "
                   "PRAGMA synchronous = FULL;")) {
      fail("cannot open " + file.string());
    }
  }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  ~RawFile() { sqlite3_close_v2(connection); }

  sqlite3* connection = nullptr;
};

bool raw_upsert_card(sqlite3& connection, const CardRow& card) {
  return raw_transaction(connection, [&] { return raw_write_card(connection, card); });
}

std::string card_tables(sqlite3& connection) {
  return raw_dump(connection, "SELECT * FROM cards ORDER BY card_id") +
         raw_dump(connection,
                  "SELECT card_id, position, name FROM card_product_names ORDER BY rowid") +
         raw_dump(connection, "SELECT * FROM notes ORDER BY rowid");
}

// Both twins leave the same rows in files of their own.
bool upsert_twins_agree() {
  static const bool agree = [] {
    Folder folder;
    auto store = open_file_store(folder / "lib.db");
    open_file_store(folder / "raw.db");
    RawFile raw(folder / "raw.db");
    for (int edition = 0; edition < 2; ++edition) {
      for (std::size_t i = 0; i < 3; ++i) {
        if (!store.upsert_card(make_card(i, edition)) ||
            !raw_upsert_card(*raw.connection, make_card(i, edition))) {
          return false;
        }
      }
    }
    return store.with_connection([](sqlite3& c) { return card_tables(c); }) ==
           card_tables(*raw.connection);
  }();
  return agree;
}

void upsert_card_file_lib(benchmark::State& state) {
  if (!twins_agree(state, upsert_twins_agree(), "upsert_card into a file")) return;
  Folder folder;
  auto store = open_file_store(folder / "store.db");
  std::size_t round = 0;
  for (auto _ : state) {
    if (!store.upsert_card(make_card(round % 100, static_cast<int>(round / 100 % 2)))) {
      state.SkipWithError("upsert_card failed");
    }
    ++round;
  }
}

void upsert_card_file_raw(benchmark::State& state) {
  if (!twins_agree(state, upsert_twins_agree(), "upsert_card into a file")) return;
  Folder folder;
  open_file_store(folder / "store.db");  // the schema, as the store has it
  RawFile raw(folder / "store.db");
  std::size_t round = 0;
  for (auto _ : state) {
    if (!raw_upsert_card(*raw.connection,
                         make_card(round % 100, static_cast<int>(round / 100 % 2)))) {
      state.SkipWithError("raw upsert failed");
    }
    ++round;
  }
}

// The open of an up-to-date file: the store's, and a bare one that reads what the store's reads
// (the history rows and the journal mode) with the same connection settings.
void open_file_lib(benchmark::State& state) {
  Folder folder;
  open_file_store(folder / "store.db");
  for (auto _ : state) benchmark::DoNotOptimize(open_file_store(folder / "store.db"));
}

void open_file_raw(benchmark::State& state) {
  Folder folder;
  open_file_store(folder / "store.db");
  for (auto _ : state) {
    RawFile raw(folder / "store.db");
    sqlite3& connection = *raw.connection;
    if (!raw_batch(connection, "BEGIN DEFERRED")) state.SkipWithError("begin failed");
    RawStatement exists(connection,
                        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                        "name = 'schema_history'");
    exists.run();
    RawStatement history(connection,
                         "SELECT version, name, applied_on, checksum FROM schema_history "
                         "ORDER BY version ASC;");
    while (history.step()) {
      benchmark::DoNotOptimize(history.int64(0));
      benchmark::DoNotOptimize(history.text(1));
      benchmark::DoNotOptimize(history.text(2));
      benchmark::DoNotOptimize(history.text(3));
    }
    if (!raw_batch(connection, "COMMIT")) state.SkipWithError("commit failed");
    RawStatement mode(connection, "PRAGMA journal_mode;");
    mode.run();
  }
}

// A file holding `count` cards, shared by the repetitions of one row.
SqliteStore& file_with_cards(std::size_t count) {
  static std::map<std::size_t, std::pair<std::unique_ptr<Folder>, std::unique_ptr<SqliteStore>>>
      files;
  auto& [folder, store] = files[count];
  if (!store) {
    folder = std::make_unique<Folder>();
    store = std::make_unique<SqliteStore>(open_file_store(*folder / "store.db"));
    std::vector<CardRow> batch;
    for (std::size_t i = 0; i < count; ++i) {
      batch.push_back(make_card(i));
      if (batch.size() == 1000 || i + 1 == count) {
        if (!store->upsert_cards(batch)) fail("filling a file with cards");
        batch.clear();
      }
    }
  }
  return *store;
}

// One new card written into a file that already holds range(0) cards: the store's indexes keep
// the write from scanning the children, so its cost should not follow the file's size.
void upsert_card_growing_file_lib(benchmark::State& state) {
  const auto existing = static_cast<std::size_t>(state.range(0));
  SqliteStore& store = file_with_cards(existing);
  static std::map<std::size_t, std::size_t> next;
  std::size_t& index = next.try_emplace(existing, existing).first->second;
  for (auto _ : state) {
    if (!store.upsert_card(make_card(index++))) state.SkipWithError("upsert_card failed");
  }
}

// A product rewritten while 1,000 of 51,000 units refer to it: REPLACE deletes the row first, and
// the foreign-key check then looks for the product's units, through the store's index or by a
// scan of every unit when the index is gone.
SqliteStore& file_with_units(bool indexed) {
  static std::map<bool, std::pair<std::unique_ptr<Folder>, std::unique_ptr<SqliteStore>>> files;
  auto& [folder, store] = files[indexed];
  if (!store) {
    folder = std::make_unique<Folder>();
    store = std::make_unique<SqliteStore>(open_file_store(*folder / "store.db"));
    store->with_connection([&](sqlite3& connection) {
      const bool filled =
          (indexed || raw_batch(connection,
                                "DROP INDEX serial_instances_by_product; "
                                "DROP INDEX serial_instances_by_card;")) &&
          raw_batch(connection,
                    "BEGIN;"
                    "INSERT INTO products (product_id, name) VALUES ('P', 'Headset');"
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
                    "INSERT INTO products (product_id, name) SELECT 'Q-' || i, 'Other' FROM n;"
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
                    "INSERT INTO serial_instances (serial_id, product_id, state) "
                    "SELECT 'SN-' || i, 'P', 'Available' FROM n;"
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                    "WHERE i < 49999) "
                    "INSERT INTO serial_instances (serial_id, product_id, state) "
                    "SELECT 'SQ-' || i, 'Q-' || (i % 50), 'Available' FROM n;"
                    "COMMIT;");
      if (!filled) fail("filling a file with units");
    });
  }
  return *store;
}

void upsert_product_units(benchmark::State& state, bool indexed) {
  SqliteStore& store = file_with_units(indexed);
  for (auto _ : state) {
    if (!store.upsert_product({"P", "Headset", {}, {}, {}})) {
      state.SkipWithError("upsert_product failed");
    }
  }
}

void upsert_product_units_lib(benchmark::State& state) {
  upsert_product_units(state, true);
}

void upsert_product_units_no_index(benchmark::State& state) {
  upsert_product_units(state, false);
}

// 1,000 new cards into a file store per iteration: one transaction, or one per card.
void thousand_cards_lib(benchmark::State& state) {
  Folder folder;
  auto store = open_file_store(folder / "store.db");
  std::size_t round = 0;
  for (auto _ : state) {
    std::vector<CardRow> batch;
    for (std::size_t i = 0; i < 1000; ++i) batch.push_back(make_card(round * 1000 + i));
    ++round;
    if (!store.upsert_cards(batch)) state.SkipWithError("upsert_cards failed");
  }
}

void thousand_cards_singles(benchmark::State& state) {
  Folder folder;
  auto store = open_file_store(folder / "store.db");
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 1000; ++i) {
      if (!store.upsert_card(make_card(round * 1000 + i))) state.SkipWithError("failed");
    }
    ++round;
  }
}

BENCHMARK(upsert_card_file_lib)->Name("upsert_card_file/lib")->UseRealTime();
BENCHMARK(upsert_card_file_raw)->Name("upsert_card_file/raw")->UseRealTime();
BENCHMARK(open_file_lib)->Name("open_file_up_to_date/lib")->UseRealTime();
BENCHMARK(open_file_raw)->Name("open_file_up_to_date/raw")->UseRealTime();
BENCHMARK(upsert_card_growing_file_lib)
    ->Name("upsert_card_growing_file/lib")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime();
BENCHMARK(upsert_product_units_lib)->Name("upsert_product_1000_units/lib")->UseRealTime();
BENCHMARK(upsert_product_units_no_index)->Name("upsert_product_1000_units/no_index")->UseRealTime();
BENCHMARK(thousand_cards_lib)->Name("thousand_cards_file/lib")->UseRealTime();
BENCHMARK(thousand_cards_singles)->Name("thousand_cards_file/singles")->UseRealTime();

}  // namespace
}  // namespace service::bench
