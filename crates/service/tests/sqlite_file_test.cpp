// Stores kept in database files: what survives a reopen, what a second store on the same file
// sees, which files are refused (and left untouched), names that look like URIs, and copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "db/sqlite/file_copy.hpp"
#include "db/sqlite/migrations.hpp"
#include "recording_vfs.hpp"
#include "sqlite_test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace service::db::sqlite {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::open_file_store;
using testing::query_int;
using testing::query_text;
using testing::TempDirectory;

// u8string() yields char8_t, while SQLite and the messages under test use plain char. The bytes
// are copied unchanged, so the result is UTF-8 on every platform, whatever its narrow encoding is.
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Replaces what the file held. Empty `bytes` still create the file, which the tests of zero-length
// files rely on.
void write_file(const fs::path& file, std::string_view bytes) {
  // Binary mode keeps newlines as given; text mode on Windows would widen them and change the
  // bytes that are compared later.
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Fills the list fields with two entries each, so that a lost or reordered entry shows. The GitHub
// issue number stays unset here; a test that expects one sets it on its own copy.
CardRow full_card(std::string card_id) {
  CardRow card;
  card.card_id = std::move(card_id);
  card.recipient_name = "Ada";
  card.shopify_order_id = "gid://shopify/Order/1";
  card.shopify_order_name = "#1001";
  card.email = "ada@example.com";
  card.shipment_status = "In Transit";
  card.partial_data = true;
  card.last_updated_at = 1775520000;
  card.product_names = {"Headset", "Controller"};
  card.product_refs_json = R"([{"product_id":"P-1","serial_id":"SN-1"}])";
  // Written oldest first. A read gives them back in the opposite order, which as_read() below
  // accounts for.
  card.notes = {{"2026-01-01", "first", std::nullopt}, {"2026-01-02", "second", std::nullopt}};
  return card;
}

// The card as a read returns it after one write: notes newest first.
CardRow as_read(CardRow card) {
  std::reverse(card.notes.begin(), card.notes.end());
  return card;
}

// Every row of every table, each value with its storage class, in rowid order: two equal dumps
// mean two equal databases as far as any reader can tell.
using Dump = std::map<std::string, std::vector<std::string>>;

// Takes the table names first and then reads table by table. Indexes and header fields such as the
// application id are not part of the result, so two files that differ only in those have equal
// dumps.
Dump dump(sqlite3& connection) {
  Dump tables;
  auto names = detail::query_all(
      connection, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
      [](detail::RowReader& row) { return row.text(0); });
  for (const std::string& name : testing::value_or_throw(std::move(names), "table names")) {
    // Rowid order gives the rows a fixed sequence, so that vectors can be compared position by
    // position. A table without a rowid would fail in the prepare and throw.
    const std::string sql = "SELECT * FROM \"" + name + "\" ORDER BY rowid";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(&connection, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(&connection));
    }
    // Makes the entry even when the table has no rows, so an empty table differs from one that
    // does not exist.
    auto& rows = tables[name];
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        // The type has to be read before the text: sqlite3_column_text may convert the value, and
        // the type is undefined after that. The integer 42 becomes "1:42|", the text '42' becomes
        // "3:42|" and NULL becomes "5:|".
        const int type = sqlite3_column_type(statement, column);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        row += std::to_string(type) + ":" + (text != nullptr ? text : "") + "|";
      }
      rows.push_back(std::move(row));
    }
    // The statement is released before the next table's is prepared; one left open would keep the
    // connection from closing.
    sqlite3_finalize(statement);
  }
  return tables;
}

// The connection is lent for the length of the callback, and the dump is returned by value, so it
// can outlive the store it came from.
Dump dump(const SqliteStore& store) {
  return store.with_connection([](sqlite3& connection) { return dump(connection); });
}

// A file store with something in every table that the store writes.
void fill(const SqliteStore& store) {
  // An ASSERT in a helper returns from the helper alone. When one fails here, the calling test
  // goes on with a store that is only partly filled.
  ASSERT_TRUE(store.upsert_product({"P-1", "Headset", "https://img/1", {}, 7}));
  ASSERT_TRUE(store.upsert_product({"P-2", "Controller", {}, "https://shop/2", {}}));
  ASSERT_TRUE(store.upsert_card(full_card("card-1")));
  ASSERT_TRUE(store.upsert_card(full_card("card-2")));
  // full_card() carries no issue number, so the 42 that a read of card-1 shows comes from this
  // call.
  ASSERT_TRUE(store.set_card_issue_number("card-1", 42));
  ASSERT_TRUE(store.upsert_unit({"SN-1", "P-1", "Available", {}, {}, 5}));
  ASSERT_TRUE(store.upsert_unit({"SN-2", "P-2", "Available", {}, {}, {}}));
  // Changes the state, the card and the time of SN-1. Its issue number 5 comes from the upsert
  // above and must survive, as the reopen test checks.
  ASSERT_TRUE(store.update_unit_state("SN-1", "Assigned", "card-1", "2026-04-07T00:00:00Z"));
  ASSERT_TRUE(store.set_unit_issue_number("SN-2", 9));
  ASSERT_TRUE(store.queue_pending_edit("card", "card-1", "SaveNote", R"({"note":"x"})"));
  ASSERT_TRUE(store.queue_pending_edit("card", "card-2", "SaveNote", "{}"));
}

// The dump compares everything as stored, and the typed reads after it show that the rows also
// come back as the right values in the right fields. Both are needed: a dump alone would not
// notice a field that a read mixes up.
TEST(FileStore, EveryOperationReadsBackAfterAReopen) {
  TempDirectory folder;
  const fs::path file = folder / "store.db";
  Dump written;
  {
    auto store = open_file_store(file);
    fill(store);
    // Taken while the first store is still open. The block then closes it, so the second store has
    // nothing to read from but the file.
    written = dump(store);
  }
  auto store = open_file_store(file);
  EXPECT_EQ(dump(store), written);

  // The expected card is the one fill() wrote, with its notes reversed and with the issue number
  // that was set in a separate call.
  CardRow expected = as_read(full_card("card-1"));
  expected.github_issue_number = 42;
  auto cards = store.read_all_cards();
  ASSERT_TRUE(cards) << cards.error();
  ASSERT_EQ(cards->size(), 2u);
  EXPECT_EQ(cards->front(), expected);
  EXPECT_EQ(*store.read_card_issue_number("card-1"), std::optional<std::int64_t>(42));
  EXPECT_EQ(*store.read_product_by_id("P-1"),
            (ProductRow{"P-1", "Headset", "https://img/1", {}, 7}));
  EXPECT_EQ(*store.read_unit_by_id("SN-1"),
            (UnitRow{"SN-1", "P-1", "Assigned", "card-1", "2026-04-07T00:00:00Z", 5}));
  EXPECT_EQ(store.read_units_by_card("card-1")->size(), 1u);
  // The 9 was set by set_unit_issue_number() after the unit had been written without a number.
  EXPECT_EQ(store.read_units_by_product("P-2")->front().github_issue_number, 9);
  EXPECT_EQ(store.read_all_products()->size(), 2u);
  // The result object itself is compared with the value. An expected that holds an error is equal
  // to no value, so an error fails the check without being dereferenced.
  EXPECT_EQ(store.count_active_pending_edits(), 2);
  EXPECT_EQ(store.has_pending_edits_for_entity("card", "card-1"), true);
}

TEST(FileStore, ANewFileIsSetUpForDurabilityAndAReopenAppliesNothing) {
  TempDirectory folder;
  const fs::path file = folder / "store.db";
  std::optional<std::string> first_applied_on;
  {
    auto store = open_file_store(file);
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM schema_history"), 12);
    // Joins the times of all twelve migrations into one string. If a reopen applied any of them
    // again, its time would be likely to differ and the strings would no longer match.
    first_applied_on = query_text(store, "SELECT group_concat(applied_on) FROM schema_history");
  }
  auto store = open_file_store(file);
  // The journal mode is stored in the file, but `synchronous` and `foreign_keys` belong to a
  // connection. Reading them from the second store shows that they are set on an open that creates
  // nothing.
  EXPECT_EQ(query_text(store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(store, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(query_int(store, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM schema_history"), 12);
  EXPECT_EQ(query_text(store, "SELECT group_concat(applied_on) FROM schema_history"),
            first_applied_on);
  // The open must leave no transaction behind, or the caller's first writes would sit uncommitted
  // in it.
  EXPECT_TRUE(testing::in_autocommit(store));
}

TEST(FileStore, AFileAtAnOlderVersionIsBroughtUpToDate) {
  TempDirectory folder;
  const fs::path file = folder / "old.db";
  {
    // Goes around the store's own open, which would bring the file up to date at once. Only the
    // first nine migrations run here.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(utf8(file).c_str(), &raw), SQLITE_OK);
    detail::ConnectionHandle connection(raw);
    const auto& migrations = *detail::embedded_migrations();
    auto applied = detail::run_migrations(*connection, std::span(migrations).first(9));
    ASSERT_TRUE(applied) << applied.error();
    // The row has to exist before the remaining migrations run, because one of them rewrites this
    // status. The check below finds 'Return Created' in its place.
    testing::exec(*connection,
                  "INSERT INTO cards (card_id, shipment_status) VALUES ('c', 'Return Initiated')");
  }
  // Inspected before the open, as the open would raise the version and add the missing mark.
  EXPECT_EQ(inspect_file(file)->recorded_version, 9)
      << "an unmarked file with a history is a store";
  auto store = open_file_store(file);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM schema_history"), 12);
  EXPECT_EQ(query_int(store, "PRAGMA application_id"), store_application_id);
  EXPECT_EQ(query_text(store, "SELECT shipment_status FROM cards"), "Return Created");
  // Counts the column by name in the table's own description, which shows that a migration after
  // version 9 changed the schema and not just the history.
  EXPECT_EQ(query_int(store,
                      "SELECT COUNT(*) FROM pragma_table_info('notes') "
                      "WHERE name = 'author'"),
            1);
}

// The application id marks a store file: new files and copies carry it, and an up-to-date file
// of an earlier release, which has none, gets it on its next open.
TEST(FileStore, MarksItsFilesWithTheApplicationId) {
  TempDirectory folder;
  const fs::path file = folder / "store.db";
  {
    auto store = open_file_store(file);
    EXPECT_EQ(query_int(store, "PRAGMA application_id"), store_application_id);
    fill(store);
    // Zero is what SQLite reports for a file that never had an id set, so this turns the file into
    // one without a mark while its history stays complete.
    testing::exec(store, "PRAGMA application_id = 0");
  }
  // No migration is pending now, so the mark must come from the open itself and not from a
  // migration step.
  auto store = open_file_store(file);
  EXPECT_EQ(query_int(store, "PRAGMA application_id"), store_application_id);
  auto memory = testing::open_store();
  ASSERT_TRUE(memory.backup_to(folder / "copy.db"));
  EXPECT_EQ(query_int(open_file_store(folder / "copy.db"), "PRAGMA application_id"),
            store_application_id);
}

// File stores keep indexes of their own beside the migrated schema, outside its history; an
// in-memory store has only what the migrations make.
TEST(FileStore, KeepsItsOwnIndexesOutsideTheHistory) {
  // Leaves out the indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY constraints.
  // Their names start with sqlite_autoindex_ and they depend on the tables, not on the store.
  const auto indexes = [](const SqliteStore& store) {
    return store.with_connection([](sqlite3& connection) {
      return testing::value_or_throw(
          detail::query_all(connection,
                            "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                            "name NOT LIKE 'sqlite_autoindex_%' ORDER BY name",
                            [](detail::RowReader& row) { return row.text(0); }),
          "indexes");
    });
  };
  // Sorted by name, like the query. The lists that inspect_file() returns for the same indexes are
  // in another order.
  const std::vector<std::string> expected{
      "card_product_names_by_card", "cards_by_shopify_order",   "notes_by_card",
      "pending_edits_by_entity",    "serial_instances_by_card", "serial_instances_by_product"};
  TempDirectory folder;
  auto memory = testing::open_store();
  EXPECT_TRUE(indexes(memory).empty());
  fill(memory);
  const fs::path copy = folder / "from-memory.db";
  // Copied while the source has no such indexes, so those that the loop finds in the copy were
  // made when it was opened.
  ASSERT_TRUE(memory.backup_to(copy));

  for (const fs::path& file : {folder / "new.db", copy}) {
    auto store = open_file_store(file);
    EXPECT_EQ(indexes(store), expected) << utf8(file);
    // Still twelve rows: the indexes are not recorded as a migration, so a release that adds or
    // changes one needs no new version for it.
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM schema_history"), 12);
  }
  auto reopened = open_file_store(copy);
  EXPECT_EQ(dump(reopened), dump(memory)) << "the indexes change no row";
}

TEST(FileStore, TakesAnyBusyTimeOut) {
  TempDirectory folder;
  // sqlite3_busy_timeout takes an int of milliseconds, and both of these values lie far outside
  // its range. Neither may make the open or the first write fail.
  for (const auto timeout : {std::chrono::milliseconds::max(), std::chrono::milliseconds::min()}) {
    // The comparison gives true or false, printed as 1 or 0, so the two rounds use store-1.db and
    // store-0.db.
    const fs::path file = folder / ("store-" + std::to_string(timeout.count() > 0) + ".db");
    auto store = open_file(file, {.busy_timeout = timeout});
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE(store->upsert_card(full_card("card-1")));
  }
}

// Another program's trigger that fails with RAISE(FAIL), which keeps what the statement changed
// before it, on a later row: the failed call leaves no row changed and no transaction (nor the
// file's write lock) behind, so another connection writes at once.
TEST(FileStore, AFailedWriteRollsBackBeforeItReturns) {
  TempDirectory folder;
  const fs::path file = folder / "store.db";
  auto store = open_file_store(file);
  fill(store);
  // Moves SN-1 to product P-2, so that the trigger below applies to any later update of that unit.
  // It runs before the trigger exists; afterwards such an update would be refused itself.
  ASSERT_TRUE(store.upsert_unit({"SN-1", "P-2", "Available", {}, {}, {}}));
  testing::exec(store,
                "CREATE TRIGGER refuse_p2 BEFORE UPDATE ON serial_instances "
                "WHEN new.product_id = 'P-2' BEGIN SELECT RAISE(FAIL, 'refused'); END;"
                "CREATE TRIGGER refuse_note BEFORE INSERT ON notes "
                "WHEN new.content = 'refused' BEGIN SELECT RAISE(FAIL, 'refused'); END;");
  // A busy time-out of zero makes the lock probe in the loop answer at once, where a longer one
  // could hide a lock that is held for a moment.
  auto other = open_file_store(file, {.busy_timeout = std::chrono::milliseconds(0)});

  CardRow card = full_card("card-1");
  // The refused note follows two good ones, so the call has already changed rows when the trigger
  // stops it.
  card.notes.push_back({"2026-03-01", "refused", std::nullopt});
  const std::vector<std::pair<std::string, std::function<std::expected<void, StoreError>()>>>
      calls = {
          {"update_unit_state",
           [&] { return store.update_unit_state("SN-1", "Retired", std::nullopt, std::nullopt); }},
          {"set_unit_issue_number", [&] { return store.set_unit_issue_number("SN-1", 77); }},
          {"upsert_card", [&] { return store.upsert_card(card); }},
          {"upsert_cards",
           [&] {
             // The first card of the batch is fine and the second fails. The card "new" must be
             // gone afterwards as well, since a batch is written whole or not at all.
             return store.upsert_cards(std::vector{full_card("new"), card});
           }},
      };
  for (const auto& [name, call] : calls) {
    // Taken anew for each call, so that a leftover is charged to the call that caused it.
    const Dump before = dump(store);
    auto result = call();
    ASSERT_FALSE(result) << name;
    EXPECT_THAT(result.error().message(), HasSubstr("refused")) << name;
    EXPECT_TRUE(testing::in_autocommit(store)) << name << " left its transaction open";
    // BEGIN IMMEDIATE asks for the write lock without changing a row. While another connection
    // holds that lock it fails with a busy code and the ROLLBACK behind it is not reached.
    const bool lock_free = other.with_connection([](sqlite3& connection) {
      return sqlite3_exec(&connection, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr) ==
             SQLITE_OK;
    });
    EXPECT_TRUE(lock_free) << name << " kept the file's write lock";
    EXPECT_EQ(dump(store), before) << name << " left a change behind";
  }
}

// Both stores are open before the first write, so each has to notice what the other commits
// afterwards. Writing goes in both directions, once each way.
TEST(FileStore, TwoStoresOnOneFileSeeEachOthersCommittedWrites) {
  TempDirectory folder;
  const fs::path file = folder / "shared.db";
  auto first = open_file_store(file);
  auto second = open_file_store(file);
  ASSERT_TRUE(first.upsert_card(full_card("from-first")));
  auto seen = second.read_all_cards();
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front().card_id, "from-first");

  ASSERT_TRUE(second.queue_pending_edit("card", "from-first", "SaveNote", "{}"));
  EXPECT_EQ(first.has_pending_edits_for_entity("card", "from-first"), true);
}

// Another connection commits between the statements of one read: sqlite3_trace_v2 calls back as
// the reader's statement whose text begins with `trigger` starts, and the callback writes through
// a connection of its own. A read that runs all its statements in one read transaction sees the
// state from before that write in every statement.
struct CommitDuringRead {
  // The start of the SQL text, not the whole of it, so a WHERE or ORDER BY behind it may change.
  // The select list, however, must match character by character.
  std::string trigger;
  std::function<void()> write;
  // Limits the write to the first matching statement, and tells the test afterwards whether the
  // statement ran at all.
  bool fired = false;

  // The signature that sqlite3_trace_v2 asks for. For SQLITE_TRACE_STMT the third argument is the
  // prepared statement, and `context` is the pointer given at installation.
  static int on_statement(unsigned, void* context, void* statement, void*) {
    auto* self = static_cast<CommitDuringRead*>(context);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (!self->fired && sql != nullptr && std::string_view(sql).starts_with(self->trigger)) {
      // Set before the write runs, so that no statement traced in the meantime can start the write
      // a second time.
      self->fired = true;
      self->write();
    }
    return 0;
  }
  // SQLite keeps the bare pointer to this object. It must stay where it is until the trace is
  // removed or replaced, which the test does before the object goes out of scope.
  void install(const SqliteStore& store) {
    store.with_connection([&](sqlite3& connection) {
      sqlite3_trace_v2(&connection, SQLITE_TRACE_STMT, &CommitDuringRead::on_statement, this);
    });
  }
};

TEST(FileStore, AReadOfManyStatementsSeesOneCommittedState) {
  TempDirectory folder;
  const fs::path file = folder / "store.db";
  auto reader = open_file_store(file);
  auto writer = open_file_store(file);
  CardRow before = full_card("card-1");
  ASSERT_TRUE(writer.upsert_card(before));
  CardRow after = before;
  after.recipient_name = "Grace";
  after.product_names = {"Keyboard"};
  after.notes = {{"2026-02-01", "replaced", std::nullopt}};

  struct Case {
    const char* trigger;  // the statement of read_all_cards before which the writer commits
  };
  // Each trigger falls between two reads of one call. Without a common transaction the first case
  // could return recipient "Ada" with product "Keyboard", a card that was never stored.
  for (const Case& test : {Case{"SELECT card_id, name, id FROM card_product_names"},
                           Case{"SELECT card_id, note_date, content, author, id FROM notes"}}) {
    // The round before left the replaced card in the file, so the starting state is written again.
    ASSERT_TRUE(writer.upsert_card(before));
    CommitDuringRead commit{test.trigger, [&] { ASSERT_TRUE(writer.upsert_card(after)); }};
    commit.install(reader);
    auto cards = reader.read_all_cards();
    // Removes the hook before the checks and the second read, so nothing points at `commit` once
    // the round ends.
    reader.with_connection(
        [](sqlite3& connection) { sqlite3_trace_v2(&connection, 0, nullptr, nullptr); });
    // If the wording of the query changes, the trigger no longer matches and the test would pass
    // without any write in the middle. This check turns that into a failure.
    ASSERT_TRUE(commit.fired) << test.trigger;
    ASSERT_TRUE(cards) << cards.error();
    ASSERT_EQ(cards->size(), 1u);
    EXPECT_EQ(cards->front(), as_read(before)) << "a card made of two writes; " << test.trigger;
    // A new read must see the commit. The older state belonged to the read transaction of the
    // first call and may not linger on the connection.
    EXPECT_EQ(reader.read_all_cards()->front(), as_read(after));
  }
}

// Everything in a folder, file by file: equal listings mean nothing was created, removed or
// changed there.
std::map<std::string, testing::FileSnapshot> listing(const fs::path& folder) {
  // Snapshots hold a time next to the bytes, so a file rewritten with the same content still
  // counts as changed. Keys are paths relative to the folder.
  std::map<std::string, testing::FileSnapshot> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = utf8(fs::relative(entry.path(), folder));
    // Entries that are not regular files are never opened, and that covers more than folders:
    // reading a FIFO without a writer would block the test. For them only the name and the time
    // are compared.
    files[name] = entry.is_regular_file()
                      ? testing::snapshot(entry.path())
                      : testing::FileSnapshot{"<folder>", entry.last_write_time()};
  }
  return files;
}

// A store file whose history another release (or another writer) changed, left in the given
// journal mode: a file in rollback mode shows that a refusal does not switch it to a log.
fs::path store_file_with(const TempDirectory& folder, std::string_view sql,
                         std::string_view journal_mode = "WAL") {
  // The store is closed when the function returns, so callers get a file at rest. Passing "SELECT
  // 1" as the SQL leaves the filled store as it is.
  const fs::path file = folder / "store.db";
  auto store = open_file_store(file);
  fill(store);
  testing::exec(store, sql);
  // Runs last, outside a transaction, since SQLite does not switch to or from WAL inside one. The
  // mode stays in the file after the close, so "DELETE" is what the next open finds.
  testing::exec(store, "PRAGMA journal_mode = " + std::string(journal_mode));
  return file;
}

// `count` must be at least 1, because the first byte is overwritten. The content differs between
// runs, while the refusal expected for it does not.
std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  service::detail::fill_random(std::as_writable_bytes(std::span(bytes)));
  bytes[0] = 'X';  // never the database header by chance
  return bytes;
}

fs::path file_holding(const TempDirectory& folder, std::string_view bytes) {
  const fs::path file = folder / "store.db";
  write_file(file, bytes);
  return file;
}

// One row of the refusal tables. The scene is built inside the test and not in the table, because
// the temporary folder exists only while the test runs.
struct RefusalCase {
  std::string name;
  std::function<fs::path(const TempDirectory&)> prepare;  // makes the scene, returns the path
  // Gets the path as well as the error, so that a message can be checked for a name that is known
  // only at run time.
  std::function<void(const OpenError&, const fs::path&)> check;
  OpenOptions options = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the case name, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const RefusalCase& test, std::ostream* out) {
  *out << test.name;
}

// Both arguments are captured by value: the returned function is stored in the parameter table and
// runs long after this call has ended. The message is compared whole, not by a part of it.
std::function<void(const OpenError&, const fs::path&)> migration_refusal(MigrationErrorKind kind,
                                                                         std::string message) {
  return [kind, message](const OpenError& error, const fs::path&) {
    ASSERT_TRUE(error.is_migration_error()) << error;
    EXPECT_EQ(std::get<MigrationError>(error.error).kind(), kind);
    EXPECT_EQ(error.message(), message);
  };
}

// For files that SQLite itself turns down. The result must hold a StoreError, not a migration
// error, and the message must contain the path as the caller gave it.
std::function<void(const OpenError&, const fs::path&)> store_refusal(int extended_code) {
  return [extended_code](const OpenError& error, const fs::path& path) {
    ASSERT_FALSE(error.is_migration_error()) << error;
    const auto& store_error = std::get<StoreError>(error.error);
    EXPECT_EQ(store_error.extended_code(), extended_code) << error;
    EXPECT_THAT(error.message(), HasSubstr(utf8(path)));
  };
}

// The library's own refusal: no SQLite code, the reason, and the path in the message.
std::function<void(const OpenError&, const fs::path&)> file_refused(FileRefusalReason reason) {
  return [reason](const OpenError& error, const fs::path& path) {
    ASSERT_FALSE(error.is_migration_error()) << error;
    // The checks before this line stop the function on a migration error, for which std::get would
    // throw.
    const auto& store_error = std::get<StoreError>(error.error);
    ASSERT_EQ(store_error.kind(), StoreErrorKind::FileRefusal) << error;
    EXPECT_EQ(store_error.file_refusal()->reason, reason) << error;
    EXPECT_EQ(store_error.primary_code(), 0);
    EXPECT_EQ(store_error.extended_code(), 0);
    EXPECT_THAT(error.message(), HasSubstr(utf8(path)));
  };
}

// Empty on purpose of GoogleTest's interface: TEST_P needs a class that names the parameter type.
// Two tables below feed it, one for all platforms and one for POSIX.
class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, LeaveEveryFileAsItWas) {
  TempDirectory folder;
  const fs::path path = GetParam().prepare(folder);
  // Taken after the scene is built and before the open. Comparing the whole folder also catches a
  // journal, log or shared-memory file that a refused open would leave beside the database.
  const auto before = listing(folder.path());

  auto opened = open_file(path, GetParam().options);
  ASSERT_FALSE(opened) << "the open succeeded";
  GetParam().check(opened.error(), path);
  EXPECT_EQ(listing(folder.path()), before);
}

// The embedded migrations end at version 12, so 13 is the first version unknown here. The values
// are the version, the name, the time and the checksum.
const std::string history_sql_13 =
    "INSERT INTO schema_history VALUES (13, 'future', '2027-01-01T00:00:00Z', '1')";

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        RefusalCase{"NewerHistory",
                    [](const TempDirectory& folder) {
                      // In rollback mode, so the comparison of the folder would also show a
                      // refused open that had already switched the file to a log.
                      return store_file_with(folder, history_sql_13, "DELETE");
                    },
                    migration_refusal(MigrationErrorKind::MissingVersion,
                                      "migration V13__future is missing from the filesystem")},
        RefusalCase{"ChangedChecksum",
                    [](const TempDirectory& folder) {
                      // Version 6 keeps its number and name, which is why the message names the
                      // same migration on both sides. Only the checksum differs.
                      return store_file_with(
                          folder, "UPDATE schema_history SET checksum = '1' WHERE version = 6");
                    },
                    migration_refusal(MigrationErrorKind::DivergentVersion,
                                      "applied migration V6__card_issue_and_note_sync is "
                                      "different than filesystem one "
                                      "V6__card_issue_and_note_sync")},
        RefusalCase{"UnparsableHistoryRow",
                    [](const TempDirectory& folder) {
                      // Checksums are stored as text and read as unsigned 64-bit numbers, so "-1"
                      // cannot be read at all. That is a separate error from a checksum that reads
                      // well but differs.
                      return store_file_with(
                          folder, "UPDATE schema_history SET checksum = '-1' WHERE version = 2",
                          "DELETE");
                    },
                    migration_refusal(MigrationErrorKind::UnparsableHistoryRow,
                                      "checksum must be a valid u64: the history row of version "
                                      "2 holds \"-1\"")},
        RefusalCase{
            "RandomBytes",
            [](const TempDirectory& folder) { return file_holding(folder, random_bytes(8192)); },
            store_refusal(26)},
        RefusalCase{"HeaderOfZeros",
                    [](const TempDirectory& folder) {
                      return file_holding(folder, std::string(4096, '\0'));
                    },
                    store_refusal(26)},
        RefusalCase{"MagicWithoutAValidHeader",
                    [](const TempDirectory& folder) {
                      std::string bytes(4096, '\0');
                      // The length is given because the text contains a NUL as its 16th byte.
                      // Built from the pointer alone, the string would stop there and be one byte
                      // short.
                      bytes.replace(0, 16, std::string("SQLite format 3\0", 16));
                      return file_holding(folder, bytes);
                    },
                    store_refusal(26)},
        RefusalCase{"TextFile",
                    [](const TempDirectory& folder) {
                      return file_holding(folder,
                                          "card_id,recipient_name\ncard-1,Ada\ncard-2,Grace\n"
                                          "and a few more lines, so that the file is longer than "
                                          "the database header that SQLite reads first\n");
                    },
                    store_refusal(26)},
        RefusalCase{"AnotherProgramsTables",
                    [](const TempDirectory& folder) {
                      const fs::path file = folder / "store.db";
                      sqlite3* raw = nullptr;
                      // EXPECT and not ASSERT: an ASSERT returns without a value, which a function
                      // that returns a path does not allow.
                      EXPECT_EQ(sqlite3_open(utf8(file).c_str(), &raw), SQLITE_OK);
                      detail::ConnectionHandle connection(raw);
                      testing::exec(*connection,
                                    "CREATE TABLE contacts (name TEXT);"
                                    "INSERT INTO contacts VALUES ('Ada');");
                      return file;
                    },
                    file_refused(FileRefusalReason::NotAStoreFile)},
        RefusalCase{"AnotherProgramsApplicationId",
                    [](const TempDirectory& folder) {
                      // The history in this file is complete and valid. The foreign id alone must
                      // be enough to refuse it, where a file with a history but no id is accepted.
                      return store_file_with(folder, "PRAGMA application_id = 1234", "DELETE");
                    },
                    file_refused(FileRefusalReason::NotAStoreFile)},
        RefusalCase{"Directory",
                    [](const TempDirectory& folder) {
                      // The folder bears the very name that is opened, so the refusal concerns
                      // what the name stands for and not whether it exists.
                      fs::create_directory(folder / "store.db");
                      return folder / "store.db";
                    },
                    file_refused(FileRefusalReason::IsADirectory)},
        RefusalCase{"MissingFolder",
                    [](const TempDirectory& folder) { return folder / "missing" / "store.db"; },
                    store_refusal(SQLITE_CANTOPEN)},
        RefusalCase{"MissingFileWithoutCreate",
                    [](const TempDirectory& folder) { return folder / "store.db"; },
                    store_refusal(SQLITE_CANTOPEN), OpenOptions{.create_if_missing = false}},
        // A store truncated to nothing must not pass for a new, empty one.
        RefusalCase{"EmptyFileWithoutCreate",
                    [](const TempDirectory& folder) { return file_holding(folder, ""); },
                    file_refused(FileRefusalReason::EmptyFile),
                    OpenOptions{.create_if_missing = false}},
        RefusalCase{"TrailingSeparator",
                    [](const TempDirectory& folder) { return folder.path() / "store.db" / ""; },
                    file_refused(FileRefusalReason::InvalidName)},
        RefusalCase{"EmbeddedNul",
                    [](const TempDirectory& folder) {
                      // 13 counts all characters: 8 for "store.db", the NUL and 4 for ".txt". A C
                      // interface would stop at the NUL and open "store.db", a different name from
                      // the one given.
                      return folder.path() / std::string("store.db\0.txt", 13);
                    },
                    file_refused(FileRefusalReason::InvalidName)}),
    [](const auto& test) { return test.param.name; });

#ifndef _WIN32
// Files that are not plain files: SQLite would meet them only at its first read, after creating
// a journal beside them (a pipe without a writer would never answer that read). Only root may
// make a device node.
INSTANTIATE_TEST_SUITE_P(
    NotPlainFiles, Refusals,
    ::testing::Values(RefusalCase{"Fifo",
                                  [](const TempDirectory& folder) {
                                    // The open has to recognise the pipe without reading from it.
                                    // If it tried to read, this test would hang instead of
                                    // failing.
                                    EXPECT_EQ(mkfifo((folder / "store.db").c_str(), 0600), 0);
                                    return folder / "store.db";
                                  },
                                  file_refused(FileRefusalReason::NotARegularFile)},
                      RefusalCase{"CharacterDevice",
                                  [](const TempDirectory& folder) {
                                    const fs::path device = folder / "store.db";
                                    if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
                                      // Not root: a FIFO stands in, refused the same way.
                                      EXPECT_EQ(mkfifo(device.c_str(), 0600), 0);
                                    }
                                    return device;
                                  },
                                  file_refused(FileRefusalReason::NotARegularFile)}),
    [](const auto& test) { return test.param.name; });
#endif

#ifndef _WIN32
// Access rights mean nothing to root, which reads and writes every file: under root the open
// runs in a child process that has become the unprivileged user "nobody" (65534).
struct PermissionCase {
  const char* name;
  fs::perms owner_opens;   // the rights when the opener owns the file
  fs::perms nobody_opens;  // the rights when the opener is "nobody", the owner root
  // The same code is expected for both kinds of opener; only the rights that lead to it differ.
  int extended_code;
};

void PrintTo(const PermissionCase& test, std::ostream* out) {
  *out << test.name;
}

class Permissions : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(Permissions, AFileThatMayNotBeWrittenIsRefused) {
  TempDirectory folder;
  const fs::path file = store_file_with(folder, "SELECT 1");
  // Taken before the rights change, while the content can still be read.
  const auto before = listing(folder.path());
  const bool root = geteuid() == 0;
  fs::permissions(file, root ? GetParam().nobody_opens : GetParam().owner_opens);
  // Returns a bool and makes no assertion, because it may run in the child process, where a
  // recorded failure would be lost to the parent.
  const auto check = [&] {
    auto opened = open_file(file);
    if (opened) return false;
    const bool names_the_file = opened.error().message().find(utf8(file)) != std::string::npos;
    return std::get<StoreError>(opened.error().error).extended_code() == GetParam().extended_code &&
           names_the_file;
  };
  if (!root) {
    EXPECT_TRUE(check());
  } else {
    // The child must be able to enter the folder, or the open would fail on the folder's rights
    // and say nothing about the file's.
    fs::permissions(folder.path(),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const pid_t child = fork();
    if (child == 0) {
      // The group goes first: once the user id is no longer root, the process may not change its
      // group. A failure of either step counts as "not refused", so the test cannot pass by
      // accident.
      const bool refused = setgid(65534) == 0 && setuid(65534) == 0 && check();
      // _exit runs neither destructors nor exit handlers. The child holds copies of the parent's
      // objects, and cleaning up through them would act on files the parent still needs.
      _exit(refused ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the open was not refused";
  }
  // Rights that allow reading are needed for the listing on the next line. Changing them does not
  // touch a file's modification time, so the listing can still equal the one from the start.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(listing(folder.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Permissions,
    ::testing::Values(
        PermissionCase{"NoAccess", fs::perms::none, fs::perms::owner_read | fs::perms::owner_write,
                       SQLITE_CANTOPEN},
        PermissionCase{"ReadOnly", fs::perms::owner_read,
                       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                       SQLITE_READONLY}),
    [](const auto& test) { return std::string(test.param.name); });
#endif

// Names that a URI parser would read as a query ('?'), a fragment ('#'), an escape ('%') or a
// scheme ("file:") are plain file names here; so are names outside ASCII.
class PlainNames : public ::testing::TestWithParam<std::string> {};

// A name cut at '?' or '#', or with its escapes decoded, would create a file under another name.
// The open would still succeed, so the folder is searched for the exact name.
TEST_P(PlainNames, NameExactlyTheFileThatIsCreated) {
  TempDirectory folder;
  const fs::path file = folder / GetParam();
  {
    auto store = open_file_store(file);
    ASSERT_TRUE(store.upsert_card(full_card("card-1")));
  }
  EXPECT_TRUE(fs::is_regular_file(file));
  // Counted after the store is closed. The last connection to leave a WAL database takes the log
  // into it and removes the side files, so one entry remains.
  EXPECT_EQ(listing(folder.path()).size(), 1u) << "only the database, named as given";
  auto store = open_file_store(file);
  EXPECT_EQ(store.read_all_cards()->size(), 1u);
}

TEST(PlainNamesRelative, ANameBeginningWithFileColonIsNotAUri) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows file names cannot hold ':'";
#else
  // The parameterised test joins its names to a folder, so the path handed over never starts with
  // "file:". Only a relative name does, and that needs a change of the working directory.
  TempDirectory folder;
  const fs::path previous = fs::current_path();
  fs::current_path(folder.path());
  {
    auto store = open_file("file:store.db?mode=ro");
    // The working directory belongs to the whole process, so it is restored before the first
    // ASSERT could leave the test. The store has to go on working on its file after the change.
    fs::current_path(previous);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->upsert_card(full_card("card-1")));
  }
  // Read as a URI, the name would mean a read-only open of "store.db", which does not exist. The
  // file with the full literal name shows that no such reading took place.
  EXPECT_TRUE(fs::is_regular_file(folder / "file:store.db?mode=ro"));
  EXPECT_EQ(listing(folder.path()).size(), 1u);
#endif
}

// The first two names are left out on Windows, where file names cannot contain '?' or ':'.
const std::vector<std::string> plain_names = {
#ifndef _WIN32
    "what?mode=ro",     "file:named.db",
#endif
    "hash#fragment.db", "percent%41%2e.db", "spaces and, commas.db", "Kärtchen-データ-Ω.db"};

// Test names may hold only letters, digits and underscores, so every other byte becomes '_'.
// Different names could then coincide, and the index at the end keeps them apart:
// "hash#fragment.db" in third place becomes "hash_fragment_db2".
INSTANTIATE_TEST_SUITE_P(Cases, PlainNames, ::testing::ValuesIn(plain_names), [](const auto& test) {
  std::string name;
  for (char c : test.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name + std::to_string(test.index);
});

// ---------------------------------------------------------------------------------------------
// Inspection without change

void make_file_at_version_9(const fs::path& file) {
  // Leaves a file that has tables and a history but nothing that an open adds on top of them. As
  // in fill(), a failing ASSERT ends only this helper.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(utf8(file).c_str(), &raw), SQLITE_OK);
  detail::ConnectionHandle connection(raw);
  const auto& migrations = *detail::embedded_migrations();
  ASSERT_TRUE(detail::run_migrations(*connection, std::span(migrations).first(9)));
}

// Reduces the history to its states, so that a whole file can be compared with a short list.
std::vector<MigrationState> states(const FileHistory& history) {
  std::vector<MigrationState> result;
  for (const MigrationStatus& status : history.migrations) result.push_back(status.state);
  return result;
}

TEST(InspectFile, TellsWhatAnOpenWouldDoAndChangesNothing) {
  using enum MigrationState;
  TempDirectory folder;
  const fs::path current = store_file_with(folder, "SELECT 1");
  const fs::path old = folder / "old.db";
  make_file_at_version_9(old);
  const auto before = listing(folder.path());

  auto up_to_date = inspect_file(current);
  ASSERT_TRUE(up_to_date) << up_to_date.error();
  // All twelve entries must be Applied, so the list checks their number as well as their state.
  EXPECT_EQ(states(*up_to_date), std::vector<MigrationState>(12, Applied));
  EXPECT_EQ(up_to_date->recorded_version, 12);
  EXPECT_EQ(up_to_date->embedded_version, 12);
  EXPECT_FALSE(up_to_date->refusal);
  EXPECT_TRUE(up_to_date->pending.empty());
  // Entries are ordered by version from 1 upwards, so index 5 is version 6.
  EXPECT_EQ(up_to_date->migrations[5].name, "card_issue_and_note_sync");
  EXPECT_TRUE(up_to_date->migrations[5].applied_on);
  EXPECT_EQ(up_to_date->migrations[5].recorded_checksum,
            up_to_date->migrations[5].embedded_checksum);
  // This and the two flags below announce the changes an open makes besides migrations. For a file
  // that a store has already opened, none is left to do.
  EXPECT_EQ(up_to_date->indexes_to_build, std::vector<std::string>{});
  EXPECT_FALSE(up_to_date->switches_to_wal);
  EXPECT_FALSE(up_to_date->marks_as_store);

  auto behind = inspect_file(old);
  ASSERT_TRUE(behind) << behind.error();
  EXPECT_EQ(behind->recorded_version, 9);
  EXPECT_EQ(states(*behind), (std::vector{Applied, Applied, Applied, Applied, Applied, Applied,
                                          Applied, Applied, Applied, Pending, Pending, Pending}));
  // Versions 10, 11 and 12. Checked with an ASSERT because front() on an empty list is undefined.
  ASSERT_EQ(behind->pending.size(), 3u);
  EXPECT_EQ(behind->pending.front().display_name(), "V10__return_created_rename");
  // Only the migration runner wrote that file: no index of the store's own, a rollback journal
  // and no application id.
  EXPECT_EQ(behind->indexes_to_build,
            (std::vector<std::string>{"card_product_names_by_card", "notes_by_card",
                                      "serial_instances_by_product", "serial_instances_by_card",
                                      "pending_edits_by_entity", "cards_by_shopify_order"}));
  EXPECT_TRUE(behind->switches_to_wal);
  EXPECT_TRUE(behind->marks_as_store);
  // Covers both inspected files at once, the one in WAL mode and the one in rollback mode.
  EXPECT_EQ(listing(folder.path()), before);
}

// SQLite keeps each index's CREATE text: one that another program or an older release changed
// under the store's name, or dropped, is built anew by the next open, and inspect_file says so
// beforehand.
TEST(InspectFile, AnIndexKeptUnderAnotherDefinitionIsRebuiltByTheNextOpen) {
  TempDirectory folder;
  const fs::path file = folder / "store.db";
  Dump rows_before;
  {
    auto store = open_file_store(file);
    fill(store);
    // Kept to show later that rebuilding an index leaves the rows alone.
    rows_before = dump(store);
    // One index keeps its name but loses columns, the other is gone. A check by name alone would
    // notice only the second.
    testing::exec(store,
                  "DROP INDEX notes_by_card; CREATE INDEX notes_by_card ON notes (card_id);"
                  "DROP INDEX cards_by_shopify_order");
  }
  auto history = inspect_file(file);
  ASSERT_TRUE(history) << history.error();
  // Listed in the order of the full list in the test above, not by name, and without the four
  // indexes that are unchanged.
  EXPECT_EQ(history->indexes_to_build,
            (std::vector<std::string>{"notes_by_card", "cards_by_shopify_order"}));
  EXPECT_FALSE(history->switches_to_wal);
  EXPECT_TRUE(history->pending.empty());

  {
    auto store = open_file_store(file);
    // Compares the stored text with the full definition, so the index was dropped and made again;
    // an "if not exists" would have kept the short one.
    EXPECT_EQ(query_text(store, "SELECT sql FROM sqlite_master WHERE name = 'notes_by_card'"),
              "CREATE INDEX notes_by_card ON notes (card_id, id DESC, note_date, content, author)");
    EXPECT_EQ(query_int(store,
                        "SELECT COUNT(*) FROM sqlite_master WHERE name = 'cards_by_shopify_order'"),
              1);
    EXPECT_EQ(dump(store), rows_before);
  }
  EXPECT_EQ(inspect_file(file)->indexes_to_build, std::vector<std::string>{});
}

TEST(OpenFile, KeepsTheMigrationsItAppliedForItsCaller) {
  // Collects the names of what one open applied. A migration in this list must also carry the time
  // at which it was applied.
  const auto names = [](const SqliteStore& store) {
    std::vector<std::string> result;
    for (const Migration& migration : store.migrations_applied_on_open()) {
      EXPECT_TRUE(migration.applied_on) << migration;
      result.push_back(migration.display_name());
    }
    return result;
  };
  TempDirectory folder;
  const fs::path old = folder / "old.db";
  make_file_at_version_9(old);
  // The store is a temporary that is closed at the end of the statement, so the next open finds an
  // up-to-date file and nothing to apply.
  EXPECT_EQ(names(open_file_store(old)),
            (std::vector<std::string>{"V10__return_created_rename", "V11__add_shopify_order_name",
                                      "V12__notes_author"}));
  EXPECT_EQ(names(open_file_store(old)), std::vector<std::string>{});
  EXPECT_EQ(open_file_store(folder / "new.db").migrations_applied_on_open().size(), 12u);
  auto memory = testing::open_store();
  EXPECT_EQ(memory.migrations_applied_on_open().size(), 12u);
  // The list belongs to the store and has to move with it. A list left behind would be empty here.
  SqliteStore moved = std::move(memory);
  EXPECT_EQ(moved.migrations_applied_on_open().size(), 12u);
}

TEST(InspectFile, ShowsDivergentAndUnknownMigrationsAndTheOpensRefusal) {
  TempDirectory folder;
  const fs::path file = store_file_with(
      folder, "UPDATE schema_history SET checksum = '1' WHERE version = 6; " + history_sql_13);
  const auto before = listing(folder.path());
  auto history = inspect_file(file);
  ASSERT_TRUE(history) << history.error();
  // Twelve embedded migrations and the recorded one that is not among them. The unknown entry
  // follows the known ones, at index 12.
  ASSERT_EQ(history->migrations.size(), 13u);
  EXPECT_EQ(history->migrations[5].state, MigrationState::Divergent);
  EXPECT_EQ(history->migrations[5].recorded_checksum, 1u);
  EXPECT_EQ(history->migrations[12].state, MigrationState::Unknown);
  EXPECT_EQ(history->migrations[12].name, "future");
  // The highest version in the history, even though it lies above the newest embedded one.
  EXPECT_EQ(history->recorded_version, 13);
  ASSERT_TRUE(history->refusal);
  // The file has two reasons to be refused. The test does not fix which one is named, only that
  // inspection and open name the same.
  EXPECT_EQ(history->refusal->message(), open_file(file).error().message());
  EXPECT_EQ(listing(folder.path()), before);
}

// A store file whose last write is still in its log, as a writer killed before it could
// checkpoint leaves it: the history there records a version this release does not know, so an
// open is refused after reading it.
fs::path file_with_leftover_log(const TempDirectory& folder) {
  const fs::path file = store_file_with(folder, "SELECT 1");
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(utf8(file).c_str(), &raw), SQLITE_OK);
  detail::ConnectionHandle connection(raw);
  // By default the last connection to close would take the log into the database and delete it.
  // Switching that off before the close leaves the write where a killed process would.
  EXPECT_EQ(sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  // This row is then in the log and not yet in the database file, which on its own still ends at
  // version 12.
  testing::exec(*connection, history_sql_13);
  return file;
}

TEST(QueryOnlyFunctions, LeaveALeftoverLogWhereItIs) {
  TempDirectory folder;
  const fs::path file = file_with_leftover_log(folder);
  fs::path log = file;
  // Appends to the file name itself, giving "store.db-wal"; the / operator would make a path
  // inside a folder.
  log += "-wal";
  ASSERT_GT(fs::file_size(log), 0u);
  // Only the bytes of these two files are compared, not the folder: one of the calls writes its
  // copy into the same folder.
  const std::string database = testing::snapshot(file).bytes;
  const std::string log_bytes = testing::snapshot(log).bytes;

  // Version 13 can only come from the log, so the first entry also shows that the log was read and
  // not just left alone. The calls run one after the other on the same file, so each must leave it
  // fit for the next.
  const std::vector<std::pair<std::string, std::function<bool()>>> calls = {
      {"inspect_file",
       [&] { return inspect_file(file) && inspect_file(file)->recorded_version == 13; }},
      {"check_file", [&] { return check_file(file) && check_file(file)->sound(); }},
      {"backup_file", [&] { return backup_file(file, folder / "copy.db").has_value(); }},
      {"refused open_file", [&] { return !open_file(file).has_value(); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_TRUE(call()) << name;
    EXPECT_EQ(testing::snapshot(file).bytes, database) << name << " changed the database file";
    // The log has to exist before the line below can read it, hence the ASSERT.
    ASSERT_TRUE(fs::exists(log)) << name << " took the log into the database";
    EXPECT_EQ(testing::snapshot(log).bytes, log_bytes) << name;
  }
}

TEST(MigrateFile, ReportsWhatItAppliedAndNothingTheSecondTime) {
  TempDirectory folder;
  const fs::path old = folder / "old.db";
  make_file_at_version_9(old);
  auto applied = migrate_file(old);
  ASSERT_TRUE(applied) << applied.error();
  std::vector<std::string> names;
  for (const Migration& migration : *applied) names.push_back(migration.display_name());
  EXPECT_EQ(names, (std::vector<std::string>{"V10__return_created_rename",
                                             "V11__add_shopify_order_name", "V12__notes_author"}));
  EXPECT_TRUE(applied->front().applied_on);
  // Nothing left to apply is a success with an empty list, not an error. Comparing the result
  // object covers both points.
  EXPECT_EQ(migrate_file(old), std::vector<Migration>{});
  EXPECT_EQ(inspect_file(old)->pending, std::vector<Migration>{});
  EXPECT_EQ(embedded_schema_version(), 12);
}

TEST(InspectFile, AMissingFileIsAnErrorAndIsNotCreated) {
  TempDirectory folder;
  auto missing = inspect_file(folder / "missing.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::get<StoreError>(missing.error().error).primary_code(), SQLITE_CANTOPEN);
  EXPECT_FALSE(check_file(folder / "missing.db"));
  // An SQLite open that may create files would leave an empty database here, so the empty folder
  // shows that neither function opens in that way.
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(CheckFile, FindsNothingInASoundFileAndNamesWhatIsWrongInADamagedOne) {
  TempDirectory folder;
  const fs::path file = store_file_with(folder, "SELECT 1");
  auto sound = check_file(file);
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_TRUE(sound->sound()) << *sound;

  {
    auto store = open_file_store(file);
    // Enforcement is switched off just long enough to insert a note whose card does not exist. The
    // file stays well-formed; only the relation between two tables is broken.
    testing::exec(store,
                  "PRAGMA foreign_keys = OFF;"
                  "INSERT INTO notes (card_id, note_date, content) VALUES ('gone', 'd', 'c');"
                  "PRAGMA foreign_keys = ON;");
  }
  auto orphan = check_file(file);
  ASSERT_TRUE(orphan) << orphan.error();
  // Windows builds of GoogleTest know only simple regular expressions, without [0-9].
  EXPECT_FALSE(orphan->damage);
  // The row number between the two fixed parts is left open, since it depends on how many notes
  // the fill wrote.
  EXPECT_THAT(orphan->problems, ::testing::ElementsAre(::testing::AllOf(
                                    ::testing::StartsWith("foreign key: notes row "),
                                    ::testing::EndsWith(" refers to a missing row of cards"))));

  // Zeros over pages in the middle of the file.
  const auto size = fs::file_size(file);
  {
    // Opening for both reading and writing keeps the content; writing alone would cut the file to
    // nothing.
    std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
    // Rounds half the size down to a multiple of 4096. For a file of 102400 bytes that is 51200,
    // then 49152. The 8192 zeros from there cover two blocks of 4096 bytes.
    bytes.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
    const std::string zeros(8192, '\0');
    bytes.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  // Damage is a finding, whether the checks listed it or stopped at it.
  auto damaged = check_file(file);
  // The call itself must succeed: what is wrong with the file belongs in the report. An error is
  // for a file that could not be examined.
  ASSERT_TRUE(damaged) << damaged.error();
  EXPECT_FALSE(damaged->sound()) << "damage went unnoticed";
  // Set when damage stopped the checks early. If they ran to the end, the findings are in the list
  // of problems and there is no code to compare.
  if (damaged->damage) {
    EXPECT_EQ(damaged->damage->primary_code(), SQLITE_CORRUPT);
  }
}

// Defined further down beside the copy destinations and declared here because the next test uses
// the same scene.
std::optional<fs::path> another_programs_database(const TempDirectory& folder);

// What looks at a file or copies it refuses what an open without create refuses, for the same
// reason, and leaves the file as it was.
TEST(QueryOnlyFunctions, RefuseWhatAnOpenWithoutCreateRefuses) {
  struct Case {
    std::string name;
    std::function<fs::path(const TempDirectory&)> make;
    FileRefusalReason reason;
  };
  const std::vector<Case> cases = {
      {"EmptyFile",
       [](const TempDirectory& folder) {
         write_file(folder / "file.db", "");
         return folder / "file.db";
       },
       FileRefusalReason::EmptyFile},
      {"AnotherProgramsDatabase",
       [](const TempDirectory& folder) { return *another_programs_database(folder); },
       FileRefusalReason::NotAStoreFile},
      {"Directory",
       [](const TempDirectory& folder) {
         fs::create_directory(folder / "file.db");
         return folder / "file.db";
       },
       FileRefusalReason::IsADirectory},
  };
  // Accepts both error types in use: a StoreError itself, or an error that wraps one in a variant.
  // A success, a migration error and an error from SQLite all give nullopt, which equals none of
  // the expected reasons.
  const auto reason_of = [](const auto& result) -> std::optional<FileRefusalReason> {
    if (result) return std::nullopt;
    const StoreError* error = nullptr;
    // The branch is chosen at compile time, because the other one would not compile for the given
    // type. error() returns a reference, so it is stripped before the comparison.
    if constexpr (std::is_same_v<std::decay_t<decltype(result.error())>, StoreError>) {
      error = &result.error();
    } else {
      error = std::get_if<StoreError>(&result.error().error);
    }
    if (error == nullptr || error->file_refusal() == nullptr) return std::nullopt;
    return error->file_refusal()->reason;
  };
  for (const Case& c : cases) {
    // A new folder for each case, since two of them use the same file name for different things.
    TempDirectory folder;
    const fs::path file = c.make(folder);
    const auto before = listing(folder.path());
    EXPECT_EQ(reason_of(open_file(file, {.create_if_missing = false})), c.reason) << c.name;
    EXPECT_EQ(reason_of(inspect_file(file)), c.reason) << c.name << ": inspect_file";
    EXPECT_EQ(reason_of(check_file(file)), c.reason) << c.name << ": check_file";
    // Only the source is wrong here; the destination is a free name. If the copy were begun before
    // the source was checked, the listing below could show it.
    EXPECT_EQ(reason_of(backup_file(file, folder / "elsewhere.db")), c.reason)
        << c.name << ": backup_file";
    EXPECT_EQ(listing(folder.path()), before) << c.name << ": the folder changed";
  }
}

// ---------------------------------------------------------------------------------------------
// Copies

TEST(Backup, AnInMemoryStoreSavesItsStateToAFile) {
  TempDirectory folder;
  auto memory = testing::open_store();
  fill(memory);
  const fs::path copy = folder / "copy.db";
  ASSERT_TRUE(memory.backup_to(copy));
  // Checked before the copy is opened, because an open store has side files of its own.
  EXPECT_EQ(listing(folder.path()).size(), 1u) << "no temporary file is left behind";

  auto reopened = open_file_store(copy);
  EXPECT_EQ(query_int(reopened, "SELECT COUNT(*) FROM schema_history"), 12);
  EXPECT_EQ(dump(reopened), dump(memory));
}

// Cards named so that any consistent copy holds exactly the first n of them, each whole.
std::string nth_card_id(int n) {
  std::string digits = std::to_string(n);
  return "card-" + std::string(6 - digits.size(), '0') + digits;
}

TEST(Backup, CopiesAreConsistentWhileAnotherThreadWrites) {
  TempDirectory folder;
  auto store = open_file_store(folder / "store.db");
  fill(store);
  // Guards `stop`, `writer_done` and `written`, which both threads use while the writer runs.
  std::mutex progress_mutex;
  std::condition_variable progress;
  bool stop = false;
  bool writer_done = false;
  int written = 0;
  std::thread writer([&] {
    for (int n = 0;; ++n) {
      // The write happens outside the lock, so the other thread can copy in the meantime. Holding
      // the lock here would make the two take turns and leave nothing to test.
      const bool ok = store.upsert_card(full_card(nth_card_id(n))).has_value();
      const std::lock_guard lock(progress_mutex);
      if (ok) written = n + 1;
      // A failed write ends the thread as well. writer_done then wakes the waiting side, which
      // would otherwise sit out its full time-out.
      if (!ok || stop) {
        writer_done = true;
        break;
      }
      progress.notify_all();
    }
    progress.notify_all();
  });
  std::vector<fs::path> copies;
  bool copied_all = true;
  // Copy i waits for 20 * (i + 1) cards, so the five copies start at 20, 40, 60, 80 and 100 cards
  // or more. Failures leave the loop without returning, since the thread still has to be joined.
  for (int i = 0; i < 5 && copied_all; ++i) {
    {
      std::unique_lock lock(progress_mutex);
      const bool reached = progress.wait_for(
          lock, std::chrono::seconds(60), [&] { return written >= 20 * (i + 1) || writer_done; });
      EXPECT_TRUE(reached && !writer_done) << "the writer stalled or failed at " << written;
      if (!reached || writer_done) break;
    }
    copies.push_back(folder / ("copy-" + std::to_string(i) + ".db"));
    copied_all = store.backup_to(copies.back()).has_value();
  }
  {
    const std::lock_guard lock(progress_mutex);
    stop = true;
  }
  // Joined before the first ASSERT: destroying a std::thread that is still joinable ends the whole
  // program.
  writer.join();
  ASSERT_TRUE(copied_all);
  // Follows from the last round's wait for 100 cards. `written` needs no lock any more, as its
  // writer has ended.
  ASSERT_GE(written, 100);

  for (const fs::path& copy : copies) {
    auto reopened = open_file_store(copy);
    auto cards = reopened.read_all_cards();
    ASSERT_TRUE(cards) << cards.error();
    // card-1 and card-2 from the fill, then a prefix of the writer's cards, each whole.
    ASSERT_GE(cards->size(), 2u);
    // The two cards from the fill sort behind the padded names, because '0' comes before '1' and
    // '2'. The loop therefore stops two short of the end, and a gap in the numbers would shift
    // every later card.
    for (std::size_t i = 0; i + 2 < cards->size(); ++i) {
      EXPECT_EQ((*cards)[i], as_read(full_card(nth_card_id(static_cast<int>(i))))) << utf8(copy);
    }
  }
  const fs::path last = folder / "last.db";
  // With the writer gone the source stands still, so this copy can be compared with the store row
  // by row.
  ASSERT_TRUE(store.backup_to(last));
  EXPECT_EQ(dump(open_file_store(last)), dump(store));
}

// A store file at the destination, left by a writer killed with its last cards still in the
// log: the copy replaces the file and that log, so the destination opens with exactly the copy.
TEST(Backup, ReplacesAStoreFileAndItsLeftoverLogWithExactlyTheCopy) {
  TempDirectory folder;
  const fs::path copy = folder / "copy.db";
  {
    auto older = open_file_store(copy);
    for (int n = 0; n < 50; ++n) ASSERT_TRUE(older.upsert_card(full_card(nth_card_id(n))));
    older.with_connection([](sqlite3& connection) {
      // Keeps the log when this store closes. Without it the close would empty the log into the
      // file and there would be none to replace.
      sqlite3_db_config(&connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    });
  }
  fs::path log = copy;
  log += "-wal";
  ASSERT_GT(fs::file_size(log), 0u) << "the older file's log is left behind";

  auto memory = testing::open_store();
  // Numbers 100 to 104 do not occur among the 0 to 49 written before, so any row that came through
  // from the old file or its log is recognisable.
  for (int n = 100; n < 105; ++n) ASSERT_TRUE(memory.upsert_card(full_card(nth_card_id(n))));
  ASSERT_TRUE(memory.backup_to(copy));
  // A log that stayed beside the new file would belong to it by name, although it was written for
  // the old one.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(dump(open_file_store(copy)), dump(memory));
  // And once more over a store file without a log.
  ASSERT_TRUE(memory.upsert_card(full_card(nth_card_id(200))));
  // The destination was opened and closed again by the dump above, so this time it is a store file
  // at rest, with no log beside it.
  ASSERT_TRUE(memory.backup_to(copy));
  EXPECT_EQ(dump(open_file_store(copy)), dump(memory));
}

TEST(Backup, RefusesADestinationThatAnotherConnectionHasOpen) {
  TempDirectory folder;
  const fs::path copy = folder / "copy.db";
  // Stays open for the whole test. Replacing the file under it would leave this connection on a
  // file that no longer has the name.
  auto other = open_file_store(copy);
  ASSERT_TRUE(other.upsert_card(full_card("kept")));
  auto memory = testing::open_store();
  fill(memory);
  auto copied = memory.backup_to(copy);
  ASSERT_FALSE(copied);
  ASSERT_NE(copied.error().file_refusal(), nullptr) << copied.error();
  EXPECT_EQ(copied.error().file_refusal()->reason, FileRefusalReason::DestinationInUse);
  EXPECT_THAT(copied.error().message(), HasSubstr(utf8(copy)));
  // Read through the connection that was open all along, to show that the refused copy did not
  // disturb it.
  auto cards = other.read_all_cards();
  ASSERT_TRUE(cards) << cards.error();
  EXPECT_EQ(*cards, std::vector{as_read(full_card("kept"))});
}

// A destination must be a new name or a store file; anything else is refused before a file is
// created or changed.
struct DestinationCase {
  // Used as the test name as well, so it may hold only letters, digits and underscores.
  std::string name;
  // Makes the scene and returns the destination; nothing when the platform or user cannot.
  std::function<std::optional<fs::path>(const TempDirectory&)> prepare;
  // SQLite's extended code where SQLite itself refused the file, else the library's reason.
  std::variant<int, FileRefusalReason> expected;
  // The default allows an existing store file to be replaced; one case switches that off.
  BackupOptions options = {};
};

void PrintTo(const DestinationCase& test, std::ostream* out) {
  *out << test.name;
}

class BackupDestinations : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(BackupDestinations, AreRefusedWithNothingCreatedOrChanged) {
  TempDirectory folder;
  const std::optional<fs::path> destination = GetParam().prepare(folder);
  // Not every user may create a device node, for example. Such a case is reported as skipped, so
  // it does not pass unnoticed.
  if (!destination) GTEST_SKIP() << "cannot make this destination here";
  const auto before = listing(folder.path());
  auto memory = testing::open_store();
  fill(memory);
  auto copied = memory.backup_to(*destination, GetParam().options);
  ASSERT_FALSE(copied) << "the copy was put in place";
  // The alternative held by the variant decides what is checked: SQLite's code, or the library's
  // reason together with a code of 0.
  if (const int* code = std::get_if<int>(&GetParam().expected)) {
    EXPECT_EQ(copied.error().extended_code(), *code) << copied.error();
  } else {
    ASSERT_NE(copied.error().file_refusal(), nullptr) << copied.error();
    EXPECT_EQ(copied.error().file_refusal()->reason,
              std::get<FileRefusalReason>(GetParam().expected));
    EXPECT_EQ(copied.error().primary_code(), 0);
  }
  EXPECT_THAT(copied.error().message(), HasSubstr(utf8(*destination)));
  // The temporary copy would lie in this folder too, so equal listings also mean that none was
  // left behind.
  EXPECT_EQ(listing(folder.path()), before);
}

std::optional<fs::path> another_programs_database(const TempDirectory& folder) {
  // The name suits the destination tests; the tests of the query-only functions take whatever path
  // is returned.
  const fs::path file = folder / "copy.db";
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(utf8(file).c_str(), &raw), SQLITE_OK);
  detail::ConnectionHandle connection(raw);
  testing::exec(*connection, "CREATE TABLE contacts (name TEXT); INSERT INTO contacts VALUES (1)");
  return file;
}

// A function can add the POSIX cases between #ifndef and #endif. Inside the arguments of the
// instantiation macro such directives are not allowed.
std::vector<DestinationCase> destination_cases() {
  std::vector<DestinationCase> cases = {
      {"TextFile",
       [](const TempDirectory& folder) -> std::optional<fs::path> {
         write_file(folder / "copy.db", "a list of names, not a database\n");
         return folder / "copy.db";
       },
       SQLITE_NOTADB},
      {"EmptyFile",
       [](const TempDirectory& folder) -> std::optional<fs::path> {
         // A zero-length file counts as a foreign file when it is a destination, while opening one
         // without create reports EmptyFile.
         write_file(folder / "copy.db", "");
         return folder / "copy.db";
       },
       FileRefusalReason::NotAStoreFile},
      {"AnotherProgramsDatabase", another_programs_database, FileRefusalReason::NotAStoreFile},
      // Without replacing, any existing name is refused, a store file included.
      {"ExistingStoreFileWithoutReplacing",
       [](const TempDirectory& folder) -> std::optional<fs::path> {
         { (void)open_file_store(folder / "copy.db"); }
         // The block above has closed the store, so the file is not in use and its mere existence
         // is what gets refused.
         return folder / "copy.db";
       },
       FileRefusalReason::DestinationExists, BackupOptions{.replace_existing = false}},
      {"LogOfADatabaseThatIsGone",
       [](const TempDirectory& folder) -> std::optional<fs::path> {
         // There is no "copy.db", only a log of that name. SQLite pairs the two by name, so a copy
         // placed here would meet a log that was never its own.
         write_file(folder / "copy.db-wal", "a log");
         return folder / "copy.db";
       },
       FileRefusalReason::FilesBesideDestination},
      {"TrailingSeparator",
       [](const TempDirectory& folder) -> std::optional<fs::path> {
         return folder.path() / "copy.db" / "";
       },
       FileRefusalReason::InvalidName},
      {"EmbeddedNul",
       [](const TempDirectory& folder) -> std::optional<fs::path> {
         // 12 counts 7 characters for "copy.db", the NUL and 4 for ".txt".
         return folder.path() / std::string("copy.db\0.txt", 12);
       },
       FileRefusalReason::InvalidName},
  };
#ifndef _WIN32
  cases.push_back({"Fifo",
                   [](const TempDirectory& folder) -> std::optional<fs::path> {
                     if (mkfifo((folder / "copy.db").c_str(), 0600) != 0) return std::nullopt;
                     return folder / "copy.db";
                   },
                   FileRefusalReason::NotARegularFile});
  cases.push_back({"SymbolicLinkToAStoreFile",
                   [](const TempDirectory& folder) -> std::optional<fs::path> {
                     { (void)open_file_store(folder / "store.db"); }
                     // The target is a proper store file that could be replaced, so only the link
                     // itself can be the reason for the refusal.
                     fs::create_symlink(folder / "store.db", folder / "copy.db");
                     return folder / "copy.db";
                   },
                   FileRefusalReason::SymbolicLink});
  cases.push_back({"CharacterDevice",
                   [](const TempDirectory& folder) -> std::optional<fs::path> {
                     // The null device's numbers; only root may make a device node.
                     if (mknod((folder / "copy.db").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
                       return std::nullopt;
                     }
                     return folder / "copy.db";
                   },
                   FileRefusalReason::NotARegularFile});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, BackupDestinations, ::testing::ValuesIn(destination_cases()),
                         [](const auto& test) { return test.param.name; });

// The temporary copy is a file that the library creates itself: a file already under that name,
// which another program may own, is neither written nor removed.
TEST(Backup, NeverWritesOrRemovesAFileUnderTheTemporaryName) {
  TempDirectory folder;
  const fs::path taken = folder / "copy.db.backup-0123456789abcdef.tmp";
  {
    auto owner = open_file_store(taken);
    ASSERT_TRUE(owner.upsert_card(full_card("owned")));
  }
  const auto before = listing(folder.path());
  auto memory = testing::open_store();
  fill(memory);
  // Calls the copying step directly, because backup_to() takes no temporary name from its caller.
  // The occupied name goes in as the temporary file, the free one as the destination.
  auto copied = memory.with_connection([&](sqlite3& connection) {
    return detail::copy_to_new_file(connection, taken, folder / "copy.db");
  });
  ASSERT_FALSE(copied) << "the copy went into a file it did not create";
  EXPECT_EQ(listing(folder.path()), before);
}

// A batch that another connection's write lock stops names the card it stopped at, and keeps
// SQLite's busy code, which the caller retries on.
TEST(FileStore, ABatchStoppedByABusyTimeOutNamesTheCardItStoppedAt) {
  TempDirectory folder;
  const fs::path file = folder / "store.db";
  // Without waiting time the batch fails on the first attempt to get the lock, so the test does
  // not have to sit out a time-out.
  auto store = open_file_store(file, {.busy_timeout = std::chrono::milliseconds(0)});
  auto holder = open_file_store(file);
  holder.with_connection([](sqlite3& connection) { testing::exec(connection, "BEGIN IMMEDIATE"); });
  auto written = store.upsert_cards(std::vector{full_card("it's first"), full_card("second")});
  // The lock is released before the first ASSERT, so `holder` is out of its transaction however
  // the checks turn out.
  holder.with_connection([](sqlite3& connection) { testing::exec(connection, "ROLLBACK"); });
  ASSERT_FALSE(written) << "the batch ran under another connection's write lock";
  EXPECT_EQ(written.error().primary_code(), SQLITE_BUSY) << written.error();
  // The position counts from 0. The id is written as an SQL literal, so the apostrophe in "it's
  // first" appears doubled.
  EXPECT_THAT(written.error().message(),
              ::testing::StartsWith("cards[0] (card_id 'it''s first'): "));
  // The same text must also be available on its own, without the reason that follows it in the
  // message.
  EXPECT_EQ(std::get<StoreError::SqliteFailure>(written.error().detail).context,
            "cards[0] (card_id 'it''s first')");
}

// Without replacing, the placement itself refuses a name that appeared after the destination was
// looked at: a file another process creates while the copy is written stays as it was.
TEST(Backup, WithoutReplacingRefusesADestinationMadeWhileTheCopyRuns) {
  TempDirectory folder;
  const fs::path copy = folder / "copy.db";
  auto memory = testing::open_store();
  fill(memory);
  testing::RecordingVfs vfs;
  // The file appears when the temporary copy is about to be opened. By then the destination has
  // been looked at and found free, so only the final placement can notice it.
  vfs.before_opening(".backup-", [&] { write_file(copy, "made meanwhile"); });
  auto copied = memory.backup_to(copy, BackupOptions{.replace_existing = false});
  ASSERT_FALSE(copied) << "the copy was put in place";
  ASSERT_NE(copied.error().file_refusal(), nullptr) << copied.error();
  EXPECT_EQ(copied.error().file_refusal()->reason, FileRefusalReason::DestinationExists);
  EXPECT_EQ(copied.error().message(), "the destination already exists: \"" + utf8(copy) + "\"");
  EXPECT_EQ(testing::snapshot(copy).bytes, "made meanwhile");
  // The one entry left is the file made meanwhile, whose content the line above compares.
  EXPECT_EQ(listing(folder.path()).size(), 1u) << "the temporary copy is removed";
}

// Both ways of placing a new file: the rename that refuses an existing name, and the hard link
// taken where the file system cannot refuse in a rename.
class PlaceNewFile : public ::testing::TestWithParam<bool> {};

TEST_P(PlaceNewFile, RefusesAnExistingNameAndMovesToANewOne) {
  // True forces the hard link, which would otherwise be used only on some file systems; this way
  // both are tested on any machine that supports them.
  const bool link_only = GetParam();
  TempDirectory folder;
  const fs::path from = folder / "copy.tmp";
  const fs::path taken = folder / "taken.db";
  write_file(from, "the copy");
  write_file(taken, "another file");
  auto refused = detail::place_new_file(from, taken, taken, link_only);
  ASSERT_FALSE(refused) << "an existing name was replaced";
  ASSERT_NE(refused.error().file_refusal(), nullptr) << refused.error();
  EXPECT_EQ(refused.error().file_refusal()->reason, FileRefusalReason::DestinationExists);
  EXPECT_EQ(testing::snapshot(taken).bytes, "another file");
  // A refusal must leave the source in place. The second half of the test also needs it, as it
  // moves the same file.
  EXPECT_EQ(testing::snapshot(from).bytes, "the copy") << "the caller removes the temporary copy";

  const fs::path fresh = folder / "fresh.db";
  auto placed = detail::place_new_file(from, fresh, fresh, link_only);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(testing::snapshot(fresh).bytes, "the copy");
  // A rename drops the old name by itself. A hard link first gives the file a second name, so the
  // old one has to be removed in a step of its own.
  EXPECT_FALSE(fs::exists(from)) << "the temporary name is gone";
}

INSTANTIATE_TEST_SUITE_P(Ways, PlaceNewFile, ::testing::Bool(), [](const auto& test) {
  return std::string(test.param ? "HardLink" : "Rename");
});

TEST(Backup, RefusesTheStoresOwnFile) {
  TempDirectory folder;
  const fs::path file = folder / "store.db";
  auto store = open_file_store(file);
  fill(store);
  // The folder must exist for "sub/.." to resolve. The second path then names the same file in
  // different words, so comparing the texts would not be enough.
  fs::create_directory(folder / "sub");
  for (const fs::path& same : {file, folder / "sub" / ".." / "store.db"}) {
    auto copied = store.backup_to(same);
    ASSERT_FALSE(copied) << utf8(same);
    ASSERT_NE(copied.error().file_refusal(), nullptr) << copied.error();
    EXPECT_EQ(copied.error().file_refusal()->reason, FileRefusalReason::SameFileAsSource);
    // One copies through the open store, the other starts from a path. The errors are compared
    // whole, message included.
    EXPECT_EQ(backup_file(file, same).error(), copied.error()) << "both backups refuse alike";
    EXPECT_THAT(copied.error().message(), HasSubstr(utf8(same)));
  }
  // Shows that the store still works on its file after the refusals, with the two cards from the
  // fill.
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM cards"), 2);
}

TEST(Backup, AFailedWriteOfTheCopyNamesTheDestinationAndSQLitesReason) {
  TempDirectory folder;
  auto memory = testing::open_store();
  fill(memory);
  const fs::path copy = folder / "copy.db";
  testing::RecordingVfs vfs;
  // Matches by a part of the temporary file's name, so only the copy is affected.
  vfs.fail_writes_to(".backup-");
  auto copied = memory.backup_to(copy);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().primary_code(), SQLITE_IOERR) << copied.error();
  // The write failed on the temporary file, but the message has to name the path the caller knows.
  EXPECT_THAT(copied.error().message(), HasSubstr(utf8(copy)));
  EXPECT_THAT(copied.error().message(), HasSubstr("disk I/O error"));
  EXPECT_TRUE(fs::is_empty(folder.path())) << "the temporary copy is removed";
}

#ifndef _WIN32
// A folder that may be written and entered but not read: the copy can be renamed into it, but
// the folder cannot be opened to make that rename durable, and the backup must not claim it is.
// Root ignores the rights, so under root the backup runs as "nobody" in a child process.
TEST(Backup, AFolderThatCannotBeSyncedFailsTheBackup) {
  TempDirectory folder;
  const fs::path copy = folder / "copy.db";
  // Writing and entering are enough to create and rename files in the folder. Opening the folder
  // itself, which is needed to flush its entries, takes the right to read.
  fs::permissions(folder.path(), fs::perms::owner_write | fs::perms::owner_exec |
                                     fs::perms::others_write | fs::perms::others_exec);
  // Answers with a bool for the same reason as the permission test: in the child process an
  // assertion would not reach the parent.
  const auto refused = [&] {
    auto store = open_in_memory();
    if (!store) return false;
    auto copied = store->backup_to(copy);
    return !copied && copied.error().file_refusal() != nullptr &&
           copied.error().file_refusal()->reason == FileRefusalReason::FlushFailed &&
           copied.error().message().find(utf8(copy)) != std::string::npos;
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(refused());
  } else {
    const pid_t child = fork();
    // The group is given up before the user, and _exit keeps the child from running the parent's
    // cleanup.
    if (child == 0) _exit(setgid(65534) == 0 && setuid(65534) == 0 && refused() ? 0 : 1);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the backup claimed success";
  }
  // Gives back the right to read, without which the folder's content could not be listed and
  // removed.
  fs::permissions(folder.path(), fs::perms::owner_all);
}
#endif

TEST(Backup, AMissingFolderIsAnErrorThatNamesThePath) {
  TempDirectory folder;
  auto store = testing::open_store();
  const fs::path copy = folder / "missing" / "copy.db";
  auto copied = store.backup_to(copy);
  ASSERT_FALSE(copied);
  ASSERT_NE(copied.error().file_refusal(), nullptr) << copied.error();
  // The reason is CreateFailed because the temporary copy, which lies in the same missing folder,
  // is the first file to be made.
  EXPECT_EQ(copied.error().file_refusal()->reason, FileRefusalReason::CreateFailed);
  EXPECT_TRUE(copied.error().file_refusal()->system_error) << "the system's reason is kept";
  // The destination and its folder, as the caller named them; the temporary name is the
  // library's own.
  EXPECT_THAT(copied.error().message(), HasSubstr('"' + utf8(copy) + '"'));
  // The closing quote directly after "missing" makes this match the folder's own mention; the
  // destination path goes on with a separator there.
  EXPECT_THAT(copied.error().message(), HasSubstr('"' + utf8(folder / "missing") + '"'));
  EXPECT_THAT(copied.error().message(), ::testing::Not(HasSubstr(".tmp")));
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace service::db::sqlite
