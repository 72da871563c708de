// The store's opening and writes beside raw twins: the same statements, transactions and bound
// values through SQLite's C API, prepared on every call as the store prepares them, into a store
// of the same content (100 cards, 20 products of 10 units, 100 queued edits). Each twin is run
// once beside the library on fresh stores before timing, and the two databases must then hold
// the same rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite/dates.hpp"
#include "harness.hpp"
#include "raw_sqlite.hpp"
#include "raw_store.hpp"
#include "service/db/sqlite.hpp"
#include "store_data.hpp"

namespace service::bench {
namespace {

using db::sqlite::CardRow;
using db::sqlite::NoteRow;
using db::sqlite::SqliteStore;

// Ends the whole run, for preparation that cannot go on, such as a store that will not open. A
// write that fails inside a timed loop is reported through SkipWithError instead and costs only
// its own row.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "service-bench: %s\n", what.c_str());
  std::abort();
}

SqliteStore open_store() {
  auto store = db::sqlite::open_in_memory();
  if (!store) fail("open_in_memory: " + store.error().message());
  return std::move(*store);
}

// Takes a result of any value type, as long as it tests as a bool and has error().message().
// `what` names the call in the message before the abort.
template <class Result>
void require(const Result& result, const char* what) {
  if (!result) fail(std::string(what) + ": " + result.error().message());
}

// The fixed ids used further down must stay inside these ranges: card 41, products 7 and 9, units
// SN-7-2 and SN-7-3. They then name rows that base_store() has already written.
constexpr std::size_t kCards = 100;
constexpr std::size_t kProducts = 20;
constexpr std::size_t kUnitsPerProduct = 10;
constexpr std::string_view kEditPayload = R"({"shipment_status":"Delivered"})";

// Apart from the queue's times, the content is the same on each call, so two base stores start out
// equal and a later difference comes from the writes under test. Cards and products go in before
// the units that refer to them: unit `u` with an odd number names card_id(u), here at most
// CARD-000009.
std::unique_ptr<SqliteStore> base_store() {
  auto store = std::make_unique<SqliteStore>(open_store());
  for (std::size_t i = 0; i < kCards; ++i) require(store->upsert_card(make_card(i)), "upsert_card");
  for (std::size_t p = 0; p < kProducts; ++p) {
    require(store->upsert_product(make_product(p)), "upsert_product");
    for (std::size_t u = 0; u < kUnitsPerProduct; ++u) {
      require(store->upsert_unit(make_unit(p, u)), "upsert_unit");
    }
  }
  // One edit per card means that the queue_pending_edit row finds an earlier edit of card 41 to
  // replace, and the queue stays at 100 rows however many rounds run.
  for (std::size_t i = 0; i < kCards; ++i) {
    require(store->queue_pending_edit("card", card_id(i), "status", kEditPayload),
            "queue_pending_edit");
  }
  return store;
}

// Every row of every table, the queue's times left out (two writes a second apart differ there).
std::string dump(const SqliteStore& store) {
  // Sorting by rowid makes the order of the rows part of the comparison: a twin that replaced a
  // row where the library updates it in place could move it to the end and differ, though the
  // values are equal.
  return store.with_connection([](sqlite3& connection) {
    std::string all;
    for (const char* table : {"recipients", "cards", "card_product_names", "notes", "products",
                              "serial_instances", "archive_records"}) {
      all += table;
      all += '\n' + raw_dump(connection, std::string("SELECT * FROM ") + table + " ORDER BY rowid");
    }
    // The ids stay in, so both sides must also have deleted and inserted edits in the same way.
    all += raw_dump(connection,
                    "SELECT id, entity_type, entity_id, edit_type, payload, retry_count FROM "
                    "pending_edits ORDER BY id");
    return all;
  });
}

// ---------------------------------------------------------------------------------------------
// The raw twins

std::uint64_t seconds_since_epoch() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge unsigned
  // number; it becomes 0 instead.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Replaces a queued edit by deleting and inserting inside one transaction. The delete goes by
// entity id and edit type alone, whatever the entity type, and the new row starts again with a
// retry count of 0. If the delete fails, the insert is not tried.
bool raw_queue_pending_edit(sqlite3& connection, std::string_view entity_type,
                            std::string_view entity_id, std::string_view edit_type,
                            std::string_view payload) {
  const std::string created_at = db::sqlite::format_utc_timestamp(seconds_since_epoch());
  return raw_transaction(connection, [&] {
    return raw_execute(connection,
                       "DELETE FROM pending_edits WHERE entity_id = ?1 AND edit_type = ?2",
                       entity_id, edit_type) &&
           raw_execute(connection,
                       "INSERT INTO pending_edits (entity_type, entity_id, edit_type, payload, "
                       "created_at, retry_count) VALUES (?1, ?2, ?3, ?4, ?5, 0)",
                       entity_type, entity_id, edit_type, payload, created_at);
  });
}

// ---------------------------------------------------------------------------------------------
// The writes, each as the library does it and as its raw twin does; `round` alternates the
// content where the row says so.

struct WriteCase {
  // For the same `round`, `lib` and `raw` must choose the same content, or the two dumps differ
  // and the row is not timed. Both return false when the write fails.
  const char* row;
  std::function<bool(const SqliteStore&, std::size_t round)> lib;
  std::function<bool(sqlite3&, std::size_t round)> raw;
};

// 41 % 3 is 2, which gives k = 0, 1, 2 in make_card and both notes. Edition 0 lists Headset, left,
// right; edition 1 starts one name later: left, right, Headset. The second note's text differs
// too.
constexpr std::size_t kCard = 41;  // three product names, two notes
// Built once at start-up, so the upsert_card rows time the write and not the making of the card.
const CardRow kCardEditions[] = {make_card(kCard, 0), make_card(kCard, 1)};

// The addresses of these elements serve as map keys and as benchmark arguments, so the array has
// to last for the whole run. It must also stand above writes_registered, because objects in one
// source file are initialised from top to bottom.
const WriteCase kWrites[] = {
    {"upsert_card/unchanged",
     [](const SqliteStore& store, std::size_t) {
       // Edition 0 is what base_store() wrote, so even the first round finds equal content.
       return store.upsert_card(kCardEditions[0]).has_value();
     },
     [](sqlite3& connection, std::size_t) {
       return raw_transaction(connection,
                              [&] { return raw_write_card(connection, kCardEditions[0]); });
     }},
    {"upsert_card/changed",
     [](const SqliteStore& store, std::size_t round) {
       // Even rounds write edition 0 and odd ones edition 1, so within a run each write after the
       // first changes the names and a note.
       return store.upsert_card(kCardEditions[round % 2]).has_value();
     },
     [](sqlite3& connection, std::size_t round) {
       return raw_transaction(connection,
                              [&] { return raw_write_card(connection, kCardEditions[round % 2]); });
     }},
    {"queue_pending_edit",
     [](const SqliteStore& store, std::size_t) {
       return store.queue_pending_edit("card", card_id(kCard), "status", kEditPayload).has_value();
     },
     [](sqlite3& connection, std::size_t) {
       return raw_queue_pending_edit(connection, "card", card_id(kCard), "status", kEditPayload);
     }},
    {"upsert_product",
     [](const SqliteStore& store, std::size_t round) {
       // The rounds alternate between two products, 7 and 9, each rewritten with the values it
       // already has. Both exist and have ten units, so the replacement meets rows that refer to
       // it.
       return store.upsert_product(make_product(7 + 2 * (round % 2))).has_value();
     },
     [](sqlite3& connection, std::size_t round) {
       const auto product = make_product(7 + 2 * (round % 2));
       // is_serializable is the literal 1 here, and the dump compares that column as well, so the
       // library has to store the same value.
       return raw_execute(connection,
                          "INSERT OR REPLACE INTO products (product_id, name, image_url, "
                          "shopify_product_url, is_serializable, github_issue_number) "
                          "VALUES (?1, ?2, ?3, ?4, 1, ?5)",
                          product.product_id, product.name, product.image_url,
                          product.shopify_product_url, product.github_issue_number);
     }},
    {"upsert_unit",
     [](const SqliteStore& store, std::size_t) {
       // SN-7-3 is already in the base store, assigned to CARD-000003, so each round takes the
       // conflict path and not the plain insert.
       return store.upsert_unit(make_unit(7, 3)).has_value();
     },
     [](sqlite3& connection, std::size_t) {
       const auto unit = make_unit(7, 3);
       // On a conflict, COALESCE keeps a card and time already stored and fills them in only where
       // they are null. The state is not in the SET list, so the incoming one counts only for a
       // new unit.
       return raw_execute(connection,
                          "INSERT INTO serial_instances (serial_id, product_id, state, "
                          "assigned_card_id, assigned_at, github_issue_number) VALUES (?1, ?2, "
                          "?3, ?4, ?5, ?6) ON CONFLICT(serial_id, product_id) DO UPDATE SET "
                          "assigned_card_id = COALESCE(serial_instances.assigned_card_id, "
                          "excluded.assigned_card_id), "
                          "assigned_at = COALESCE(serial_instances.assigned_at, "
                          "excluded.assigned_at)",
                          unit.serial_id, unit.product_id, unit.state, unit.assigned_card_id,
                          unit.assigned_at, unit.github_issue_number);
     }},
    {"update_unit_state",
     [](const SqliteStore& store, std::size_t round) {
       // SN-7-2 has an even unit number and starts out available without a card. Round 0 assigns
       // it and round 1 frees it, so each round in a run from that state changes the row.
       if (round % 2 == 0) {
         return store
             .update_unit_state("SN-7-2", "Assigned", card_id(kCard), "2026-04-07T00:00:00Z")
             .has_value();
       }
       return store.update_unit_state("SN-7-2", "Available", std::nullopt, std::nullopt)
           .has_value();
     },
     [](sqlite3& connection, std::size_t round) {
       constexpr std::string_view sql =
           "UPDATE serial_instances SET state = ?1, assigned_card_id = ?2, assigned_at = ?3 "
           "WHERE serial_id = ?4";
       using Text = std::optional<std::string>;
       if (round % 2 == 0) {
         return raw_execute(connection, sql, std::string_view("Assigned"), Text(card_id(kCard)),
                            Text("2026-04-07T00:00:00Z"), std::string_view("SN-7-2"));
       }
       return raw_execute(connection, sql, std::string_view("Available"), Text(), Text(),
                          std::string_view("SN-7-2"));
     }},
};

// Two rounds of the write through the library and through its twin, each on a fresh store.
bool write_twins_agree(const WriteCase& write) {
  // The answer is kept per case, because the benchmark library may call a function several times
  // while it looks for an iteration count. Only the first call builds the two stores and compares
  // them.
  static std::map<const WriteCase*, bool> checked;
  auto [entry, added] = checked.emplace(&write, false);
  if (added) {
    auto ours = base_store();
    auto theirs = base_store();
    bool ran = true;
    // Two rounds cover both values of `round % 2`, the only thing the cases take from it.
    for (std::size_t round = 0; round < 2; ++round) {
      // The write stands to the left of `&& ran`, so it runs even after an earlier failure.
      ran = write.lib(*ours, round) && ran;
      ran = theirs->with_connection([&](sqlite3& c) { return write.raw(c, round); }) && ran;
    }
    entry->second = ran && dump(*ours) == dump(*theirs);
  }
  return entry->second;
}

// Each variant writes into a store of its own, kept across its repetitions.
std::unique_ptr<SqliteStore>& store_for(const WriteCase& write, bool raw) {
  // The key holds the variant too, so the library and its twin never write into each other's
  // store. References into a std::map stay valid when entries are added, which lets callers keep
  // theirs.
  static std::map<std::pair<const WriteCase*, bool>, std::unique_ptr<SqliteStore>> stores;
  auto& store = stores[{&write, raw}];
  if (!store) store = base_store();
  return store;
}

// The agreement check and the building of the store come before the loop and are not timed.
// `round` starts at 0 on each call, although the store keeps what earlier calls wrote.
void write_lib(benchmark::State& state, const WriteCase* write) {
  if (!twins_agree(state, write_twins_agree(*write), write->row)) return;
  const SqliteStore& store = *store_for(*write, false);
  std::size_t round = 0;
  for (auto _ : state) {
    if (!write->lib(store, round++)) {
      state.SkipWithError("the write failed");
      // SkipWithError does not leave a range-for loop; without the break the remaining iterations
      // would still run.
      break;
    }
  }
}

void write_raw(benchmark::State& state, const WriteCase* write) {
  if (!twins_agree(state, write_twins_agree(*write), write->row)) return;
  const SqliteStore& store = *store_for(*write, true);
  std::size_t round = 0;
  for (auto _ : state) {
    // The twin borrows the connection of a store the library opened, so both variants run with the
    // same connection settings.
    if (!store.with_connection([&](sqlite3& c) { return write->raw(c, round++); })) {
      state.SkipWithError("the write failed");
      break;
    }
  }
}

// Runs during static initialisation, so the rows are registered before main starts the benchmarks.
// The loop variable has to be a reference: `&write` must point into kWrites, not at a copy that
// ends with the loop step.
const bool writes_registered = [] {
  for (const WriteCase& write : kWrites) {
    benchmark::RegisterBenchmark((std::string(write.row) + "/lib").c_str(), write_lib, &write);
    benchmark::RegisterBenchmark((std::string(write.row) + "/raw").c_str(), write_raw, &write);
  }
  return true;
}();

// ---------------------------------------------------------------------------------------------
// Opening: a connection to ":memory:" set up as the store's, then the twelve migrations, each
// script and each history row in a transaction of its own.

struct RawMigration {
  // Text, since it is pasted unquoted into the INSERT for the history row.
  std::string version;
  std::string name;
  std::string checksum;
  std::string script;
};

// The scripts from the source tree and their names and checksums as the library records them.
const std::vector<RawMigration>& raw_migrations() {
  // Built on first use by pairing the i-th script in path order with the i-th history row in
  // version order. File names must therefore sort as text in the order of their versions; "10"
  // sorts ahead of "2", for example, but "02" ahead of "10".
  static const std::vector<RawMigration> migrations = [] {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(SERVICE_MIGRATIONS_DIR)) {
      if (entry.path().extension() == ".sql") files.push_back(entry.path());
    }
    std::ranges::sort(files);
    const SqliteStore store = open_store();
    std::vector<RawMigration> result;
    store.with_connection([&](sqlite3& connection) {
      RawStatement history(connection,
                           "SELECT version, name, checksum FROM schema_history ORDER BY version");
      while (history.step()) {
        result.push_back({history.text(0), history.text(1), history.text(2), {}});
      }
    });
    // Equal counts also keep `result[i]` in range below.
    if (result.size() != files.size()) fail("the history and the scripts differ in number");
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Binary mode leaves line endings as they are. SQLite keeps the text of CREATE statements,
      // and the schema comparison would see a changed one.
      std::ifstream in(files[i], std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      result[i].script = text.str();
    }
    return result;
  }();
  return migrations;
}

// The time text the history records: RFC 3339, UTC, with nanoseconds.
std::string applied_on_now() {
  using namespace std::chrono;
  // The clock is read once, so date and time belong to the same instant even around midnight.
  // Rounding down to the day leaves the time within it, which is then split into hours, minutes,
  // seconds and a fraction, as in 2026-04-07T10:15:00.000000000Z.
  const auto now = system_clock::now();
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss<nanoseconds> clock(duration_cast<nanoseconds>(now - day));
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld.%09lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()),
                static_cast<long long>(clock.subseconds().count()));
  return text;
}

struct RawConnectionCloser {
  void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
using RawConnection = std::unique_ptr<sqlite3, RawConnectionCloser>;

// Returns null as soon as a step fails, and the owner then closes the connection. The order
// matters: settings first, then the history table, then the migrations that record themselves in
// it.
RawConnection raw_open_in_memory() {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int opened = sqlite3_open_v2(":memory:", &raw, flags, nullptr);
  // SQLite can hand back a connection even when opening fails, and it still has to be closed, so
  // it gets its owner before the result is looked at.
  RawConnection connection(raw);
  if (opened != SQLITE_OK) return nullptr;
  sqlite3& db = *connection;
  if (sqlite3_busy_timeout(&db, 5000) != SQLITE_OK || !raw_batch(db, "PRAGMA foreign_keys = ON;")) {
    return nullptr;
  }
  if (!raw_transaction(db, [&] {
        // The line breaks and spaces count: sqlite_master keeps them, and schema_dump() compares
        // that text with the library's.
        return raw_batch(db,
                         "CREATE TABLE IF NOT EXISTS schema_history(\n"
                         "             version INT4 PRIMARY KEY,\n"
                         "             name VARCHAR(255),\n"
                         "             applied_on VARCHAR(255),\n"
                         "             checksum VARCHAR(255));");
      })) {
    return nullptr;
  }
  // A new in-memory database has no history yet, so the list stays empty; the query is here for
  // its cost.
  std::vector<std::string> applied;
  if (!raw_transaction(db, [&] {
        RawStatement history(db,
                             "SELECT version, name, applied_on, checksum FROM schema_history "
                             "ORDER BY version ASC;");
        while (history.step()) applied.push_back(history.text(1));
        return history.done();
      })) {
    return nullptr;
  }
  for (const RawMigration& migration : raw_migrations()) {
    // The values go between the quotes unescaped, so a name or checksum must not contain a single
    // quote.
    const std::string row =
        "INSERT INTO schema_history (version, name, applied_on, checksum) "
        "VALUES (" +
        migration.version + ", '" + migration.name + "', '" + applied_on_now() + "', '" +
        migration.checksum + "')";
    // The history row follows its script, so a script that fails is never recorded as applied.
    if (!raw_transaction(db, [&] { return raw_batch(db, migration.script.c_str()); }) ||
        !raw_transaction(db, [&] { return raw_batch(db, row.c_str()); })) {
      return nullptr;
    }
  }
  return connection;
}

std::string schema_dump(sqlite3& connection) {
  return raw_dump(connection, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name") +
         raw_dump(connection,
                  "SELECT version, name, checksum FROM schema_history ORDER BY version") +
         raw_dump(connection, "PRAGMA foreign_keys");
}

// The null test comes first, so `*raw` is reached only with an open connection. The check also
// makes the first call to raw_migrations(), which keeps reading the scripts out of the timed
// loops.
bool open_twins_agree() {
  static const bool agree = [] {
    const SqliteStore store = open_store();
    RawConnection raw = raw_open_in_memory();
    return raw != nullptr && store.with_connection([](sqlite3& connection) {
      return schema_dump(connection);
    }) == schema_dump(*raw);
  }();
  return agree;
}

void open_lib(benchmark::State& state) {
  if (!twins_agree(state, open_twins_agree(), "schema after opening")) return;
  // The opened store is a temporary that is destroyed in the same iteration, so closing it is part
  // of the time, as it is for the raw twin.
  for (auto _ : state) benchmark::DoNotOptimize(db::sqlite::open_in_memory());
}

void open_raw(benchmark::State& state) {
  if (!twins_agree(state, open_twins_agree(), "schema after opening")) return;
  for (auto _ : state) benchmark::DoNotOptimize(raw_open_in_memory());
}

// Nothing here waits for a disk, so these rows keep the default CPU time, unlike the file rows
// with UseRealTime.
BENCHMARK(open_lib)->Name("open_in_memory/lib");
BENCHMARK(open_raw)->Name("open_in_memory/raw");

}  // namespace
}  // namespace service::bench
