// Makes the database files that service-store's tests run the built program on, in states that
// only an older or newer release, another writer or a failing disk would leave behind:
//
//   make_store_file KIND FILE
//
//   at-version-9      the first nine migrations applied, as the release before 10 left it
//   filled            up to date, with cards, notes, products and units
//   changed-checksum  filled; the history's checksum of version 6 is not the embedded one
//   newer-version     filled; the history records a version 13 that this release lacks
//   history-gap       up to date, empty; the history lacks its row of version 5
//   bad-checksum-text up to date, empty; the history's checksum of version 3 is not a number
//   orphan-note       filled; a note refers to a card that does not exist
//   damaged           filled; a page in the middle of the file is overwritten with zeros
//   truncated         filled; the file is cut to its first half, as a copy that stopped would be
//   other-program     a database of another program: a table of its own, no store history
//
// FILE must not exist. The path is read as UTF-8, as service-store reads its own.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite/connection.hpp"
#include "db/sqlite/migrations.hpp"
#include "db/sqlite/statement.hpp"
#include "service/db/sqlite.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace sq = service::db::sqlite;

// Each step either works or ends the program with a message: a fixture that half-made its file
// would let a test pass or fail for the wrong reason.
[[noreturn]] void die(std::string_view what) {
  std::cerr << "make_store_file: " << what << '\n';
  std::exit(1);
}

template <class T, class E>
void require(const std::expected<T, E>& result, std::string_view what) {
  if (!result) die(std::string(what) + ": " + result.error().message());
}

void exec(const sq::SqliteStore& store, std::string_view sql) {
  store.with_connection(
      [&](sqlite3& connection) { require(sq::detail::execute_batch(connection, sql), sql); });
}

// A new database file, made by SQLite alone: no store open has touched it.
sq::detail::ConnectionHandle create_database(const fs::path& file) {
  const std::u8string name = file.u8string();
  sqlite3* raw = nullptr;
  if (sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    die("cannot create the file");
  }
  return sq::detail::ConnectionHandle(raw);
}

void make_at_version_9(const fs::path& file) {
  const sq::detail::ConnectionHandle connection = create_database(file);
  const auto& migrations = sq::detail::embedded_migrations();
  require(migrations, "embedded migrations");
  require(sq::detail::run_migrations(*connection, std::span(*migrations).first(9)),
          "the first nine migrations");
}

// Enough rows that the tables span many pages, so a page in the middle of the file holds data.
void fill(const sq::SqliteStore& store) {
  for (int product = 0; product < 20; ++product) {
    const std::string id = "P-" + std::to_string(product);
    require(store.upsert_product({id, "Headset " + std::to_string(product), std::nullopt,
                                  std::nullopt, std::nullopt}),
            "a product");
  }
  for (int card = 0; card < 400; ++card) {
    sq::CardRow row;
    row.card_id = "C-" + std::to_string(card);
    row.recipient_name = "Recipient " + std::to_string(card);
    row.email = "recipient" + std::to_string(card) + "@example.com";
    row.shipment_status = "In Transit";
    row.product_names = {"Headset", "Controller"};
    row.notes = {{"2026-01-01", "packed for " + row.card_id, std::nullopt},
                 {"2026-01-02", "shipped to " + row.card_id, "octocat"}};
    require(store.upsert_card(row), "a card");
    require(store.upsert_unit({"SN-" + std::to_string(card), "P-" + std::to_string(card % 20),
                               "Assigned", row.card_id, "2026-01-02T00:00:00Z", std::nullopt}),
            "a unit");
  }
}

sq::SqliteStore open_filled(const fs::path& file) {
  auto store = sq::open_file(file);
  require(store, "open_file");
  // Hundreds of commits, each waiting for the disk, would make every test slow; a fixture needs
  // no durability.
  exec(*store, "PRAGMA synchronous = OFF");
  fill(*store);
  return std::move(*store);
}

// Zeroes the page in the middle of a closed, checkpointed database file.
void damage(const fs::path& file) {
  std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char header[18] = {};
  if (!bytes.read(reinterpret_cast<char*>(header), sizeof header)) die("cannot read the header");
  // The page size is big-endian at offset 16; 1 stands for 65536.
  std::uint32_t page_size = (std::uint32_t{header[16]} << 8) | header[17];
  if (page_size == 1) page_size = 65536;
  const std::uintmax_t pages = fs::file_size(file) / page_size;
  if (pages < 8) die("too few pages to damage one in the middle");
  const std::vector<char> zeros(page_size, '\0');
  bytes.seekp(static_cast<std::streamoff>(pages / 2 * page_size));
  if (!bytes.write(zeros.data(), static_cast<std::streamsize>(zeros.size()))) {
    die("cannot overwrite the page");
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  if (argc != 3) die("usage: make_store_file KIND FILE");
  const std::string_view kind = argv[1];
  const std::string name = argv[2];
  const fs::path file(std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()));
  if (fs::exists(file)) die("the file exists already");

  if (kind == "at-version-9") {
    make_at_version_9(file);
  } else if (kind == "filled") {
    open_filled(file);
  } else if (kind == "changed-checksum") {
    exec(open_filled(file), "UPDATE schema_history SET checksum = '1' WHERE version = 6");
  } else if (kind == "newer-version") {
    exec(open_filled(file),
         "INSERT INTO schema_history VALUES (13, 'future', '2027-01-01T00:00:00Z', '1')");
  } else if (kind == "history-gap" || kind == "bad-checksum-text") {
    auto store = sq::open_file(file);
    require(store, "open_file");
    exec(*store, kind == "history-gap"
                     ? "DELETE FROM schema_history WHERE version = 5"
                     : "UPDATE schema_history SET checksum = 'x' WHERE version = 3");
  } else if (kind == "changed-index") {
    exec(open_filled(file),
         "DROP INDEX notes_by_card; CREATE INDEX notes_by_card ON notes (card_id)");
  } else if (kind == "orphan-note") {
    exec(open_filled(file),
         "PRAGMA foreign_keys = OFF; INSERT INTO notes (card_id, note_date, content) "
         "VALUES ('C-missing', '2026-01-03', 'left behind')");
  } else if (kind == "damaged") {
    {
      const auto store = open_filled(file);
      // No free pages: the zeroed page is one that the checks must read.
      exec(store, "VACUUM");
    }  // closing the last connection moves the log into the file
    damage(file);
  } else if (kind == "truncated") {
    {
      const auto store = open_filled(file);
      exec(store, "VACUUM");
    }
    fs::resize_file(file, fs::file_size(file) / 2);
  } else if (kind == "other-program") {
    const sq::detail::ConnectionHandle connection = create_database(file);
    require(sq::detail::execute_batch(*connection,
                                      "CREATE TABLE contacts (name TEXT, phone TEXT);"
                                      "INSERT INTO contacts VALUES ('Ada', '555-0100');"),
            "another program's table");
  } else {
    die("unknown kind " + std::string(kind));
  }
  return 0;
}
