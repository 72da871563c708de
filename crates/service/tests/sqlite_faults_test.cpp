// Faults injected at every step of the store's writes (a progress handler that interrupts, an
// authorizer that denies): a write either happened whole and says so, or failed and left
// nothing behind, and the store recovers as soon as the fault is gone. Misuse (calling back
// into a store from with_connection, using a moved-from store) fails clearly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/sqlite/migrations.hpp"
#include "sqlite_test_support.hpp"

namespace service::db::sqlite {
namespace {

using testing::exec;
using ::testing::HasSubstr;
using testing::open_store;

// A progress handler called at every step SQLite allows (N = 1) that interrupts on its
// `first`th call, and on every later one when `persist` is set.
struct Interrupter {
  int first = 0;
  bool persist = false;
  // Goes on counting after the interrupt. A total below `first` tells a test that the fault never
  // struck.
  int calls = 0;

  // SQLite takes a plain function and a pointer, hence static with the object passed as `self`. A
  // result other than 0 makes the running statement end with SQLITE_INTERRUPT. With `first` = 3,
  // calls 1 and 2 pass and call 3 interrupts; call 4 passes again unless `persist` is set.
  static int handle(void* self) {
    auto& fault = *static_cast<Interrupter*>(self);
    ++fault.calls;
    return fault.calls == fault.first || (fault.persist && fault.calls > fault.first) ? 1 : 0;
  }
};

// SQLite keeps the address of `fault`, so the object must stay in place until remove_handler has
// run.
void install(const SqliteStore& store, Interrupter& fault) {
  store.with_connection([&](sqlite3& connection) {
    sqlite3_progress_handler(&connection, 1, &Interrupter::handle, &fault);
  });
}

void remove_handler(const SqliteStore& store) {
  store.with_connection(
      [](sqlite3& connection) { sqlite3_progress_handler(&connection, 0, nullptr, nullptr); });
}

// Every value a reader can see, apart from what the clock and the row ids decide.
std::vector<std::string> rows(sqlite3& connection, const std::string& sql) {
  std::vector<std::string> result;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(&connection, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(&connection));
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      // The type code goes in front of the text so that values with equal text still differ: NULL
      // gives "5:|" and an empty text "3:|".
      row += std::to_string(sqlite3_column_type(statement, column)) + ":" +
             (text != nullptr ? text : "") + "|";
    }
    result.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return result;
}

// The queries run inside one with_connection call, so no other operation on this store comes
// between them. Notes are ordered by id without showing it: their order is compared, the id values
// are not.
std::vector<std::string> state_of(const SqliteStore& store) {
  return store.with_connection([](sqlite3& connection) {
    std::vector<std::string> state;
    for (const char* sql : {
             "SELECT * FROM cards ORDER BY card_id",
             "SELECT card_id, position, name FROM card_product_names ORDER BY card_id, position",
             "SELECT card_id, note_date, content, author FROM notes ORDER BY card_id, id",
             "SELECT * FROM products ORDER BY product_id",
             "SELECT * FROM serial_instances ORDER BY serial_id, product_id",
             "SELECT entity_type, entity_id, edit_type, payload, retry_count FROM pending_edits "
             "ORDER BY entity_id, edit_type",
         }) {
      for (std::string& row : rows(connection, sql)) state.push_back(std::move(row));
      // Marks the end of a table, so that a row missing from one table cannot be balanced by an
      // extra one in the next.
      state.emplace_back("--");
    }
    return state;
  });
}

// The card that setup stores and that the cases below alter. Two names and two notes let a change
// keep one child row while it drops another.
CardRow card_a() {
  CardRow card;
  card.card_id = "A";
  card.recipient_name = "Ada";
  card.product_names = {"Headset", "Controller"};
  card.notes = {{"2026-01-01", "ordered", std::nullopt}, {"2026-01-02", "packed", std::nullopt}};
  return card;
}

// The product comes before the unit that names it. A failed ASSERT only leaves this helper, not
// the test that called it.
void setup(const SqliteStore& store) {
  ASSERT_TRUE(store.upsert_product({"P", "Headset", {}, {}, {}}));
  ASSERT_TRUE(store.upsert_card(card_a()));
  ASSERT_TRUE(store.upsert_unit({"SN-1", "P", "Available", {}, {}, {}}));
  ASSERT_TRUE(store.queue_pending_edit("card", "A", "SaveNote", R"({"v":1})"));
}

struct WriteCase {
  std::string name;
  std::function<std::expected<void, StoreError>(const SqliteStore&)> write;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const WriteCase& test, std::ostream* out) {
  *out << test.name;
}

// Each entry runs against a store prepared by setup and must succeed there without a fault, or
// state_after throws. The names become part of the test names, so they must be unique and made of
// letters, digits or underscores.
const std::vector<WriteCase> writes = {
    {"NewCard",
     [](const SqliteStore& store) {
       CardRow card = card_a();
       card.card_id = "B";
       return store.upsert_card(card);
     }},
    {"ChangedCard",
     [](const SqliteStore& store) {
       // Against card_a this moves "Headset" from first to second place, drops "Controller" and
       // the note "ordered", keeps "packed" and adds "Cable", "Dock" and "sent". A write cut short
       // would thus show in several tables.
       CardRow card = card_a();
       card.recipient_name = "Grace";
       card.product_names = {"Cable", "Headset", "Dock"};
       card.notes = {{"2026-01-02", "packed", std::nullopt}, {"2026-01-03", "sent", std::nullopt}};
       return store.upsert_card(card);
     }},
    {"Batch",
     [](const SqliteStore& store) {
       // One known card and one new one in a single call: A with only "Dock" but no B would be
       // half a batch.
       CardRow changed = card_a();
       changed.product_names = {"Dock"};
       CardRow added = card_a();
       added.card_id = "B";
       return store.upsert_cards(std::vector{changed, added});
     }},
    {"ReplacingEdit",
     [](const SqliteStore& store) {
       // Same entity and edit type as the edit from setup, so the payload goes from v 1 to v 2 and
       // no second row is expected.
       return store.queue_pending_edit("card", "A", "SaveNote", R"({"v":2})");
     }},
    {"NewEdit",
     [](const SqliteStore& store) {
       // Setup stores no card B, so this case also needs an edit to be accepted for a card that is
       // not in the store.
       return store.queue_pending_edit("card", "B", "SaveNote", R"({"v":3})");
     }},
    {"CardIssueNumber",
     [](const SqliteStore& store) { return store.set_card_issue_number("A", 7); }},
    {"ProductReplaced",
     [](const SqliteStore& store) {
       // The unit SN-1 from setup refers to P, so the product is replaced while another row
       // depends on it.
       return store.upsert_product({"P", "Headset 2", "https://img", {}, 3});
     }},
    {"NewUnit",
     [](const SqliteStore& store) {
       return store.upsert_unit({"SN-2", "P", "Assigned", "A", "2026-04-07T00:00:00Z", 4});
     }},
    {"UnitState",
     [](const SqliteStore& store) {
       return store.update_unit_state("SN-1", "Assigned", "A", "2026-04-07T00:00:00Z");
     }},
    {"UnitIssueNumber",
     [](const SqliteStore& store) { return store.set_unit_issue_number("SN-1", 11); }},
};

// The state that the write leaves when nothing goes wrong.
std::vector<std::string> state_after(const WriteCase& test) {
  auto store = open_store();
  setup(store);
  // Throws because the ASSERT macros work only in functions that return void.
  if (!test.write(store)) throw std::runtime_error(test.name + " failed without a fault");
  return state_of(store);
}

// Holds no state of its own. Two fixture classes let the same list of writes be instantiated once
// for each kind of fault.
class OneOffInterrupt : public ::testing::TestWithParam<WriteCase> {};

// An interrupt at any one step: the write succeeded whole or failed and changed nothing, the
// connection is out of any transaction, and the next write works.
TEST_P(OneOffInterrupt, AtEveryStepLeavesTheWholeWriteOrNothing) {
  const auto expected_after = state_after(GetParam());
  // No upper bound is known beforehand, so the step grows until the write ends before reaching it.
  // If a clean write makes 40 handler calls, steps 1 to 40 are interrupted and step 41 is the
  // undisturbed run that ends the loop.
  for (int step = 1;; ++step) {
    auto store = open_store();
    setup(store);
    // Taken before the handler is installed, so these reads neither count as steps nor get
    // interrupted. Each step starts from a new store, which keeps one fault from affecting the
    // next.
    const auto before = state_of(store);
    Interrupter fault{.first = step};
    install(store, fault);
    auto result = GetParam().write(store);
    // Must go before the checks: they use the same connection and would otherwise add to the count
    // or be interrupted themselves.
    remove_handler(store);

    EXPECT_TRUE(testing::in_autocommit(store)) << "step " << step;
    // Both outcomes are accepted at any step. What is checked is that the answer fits the stored
    // state: success means the full new state, failure the old one.
    if (result) {
      EXPECT_EQ(state_of(store), expected_after) << "step " << step;
    } else {
      EXPECT_EQ(result.error().primary_code(), SQLITE_INTERRUPT) << result.error();
      EXPECT_EQ(state_of(store), before) << "step " << step << ": " << result.error();
    }
    CardRow next = card_a();
    next.card_id = "next";
    EXPECT_TRUE(store.upsert_card(next)) << "step " << step;
    // Fewer calls than `step` means the interrupt never came, so this run has to succeed, and
    // larger steps would only repeat it.
    if (fault.calls < step) {
      ASSERT_TRUE(result) << "no interrupt, yet " << result.error();
      break;
    }
    // Turns a write that goes on making handler calls without end into a failure instead of an
    // endless loop.
    ASSERT_LT(step, 10000) << "the write never ran to its end";
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, OneOffInterrupt, ::testing::ValuesIn(writes),
                         [](const auto& test) { return test.param.name; });

class LastingInterrupt : public ::testing::TestWithParam<WriteCase> {};

// A fault that lasts from some step on, rollbacks included: while it lasts no operation shows a
// half-done write, and once it is gone the store holds the whole write or none of it and works.
TEST_P(LastingInterrupt, NeverShowsAHalfDoneWriteAndRecoversWhenItEnds) {
  const auto expected_after = state_after(GetParam());
  for (int step = 1;; ++step) {
    auto store = open_store();
    setup(store);
    const auto before = state_of(store);
    Interrupter fault{.first = step, .persist = true};
    install(store, fault);
    auto result = GetParam().write(store);
    // Copied now because the handler stays installed for the two reads below and goes on counting.
    // Only the calls made up to this point tell whether the write itself met the fault.
    const int calls = fault.calls;
    // Both reads run with the fault still in force, so they may fail. Only an answer they do give
    // is checked further down.
    auto cards = store.read_all_cards();
    auto edits = store.count_active_pending_edits();
    remove_handler(store);

    // The first operation after the fault rolls back whatever it left open; with_connection,
    // which state_of uses, does not.
    auto cards_after = store.read_all_cards();
    ASSERT_TRUE(cards_after) << cards_after.error();
    const auto after = state_of(store);
    // A failed write may be found in either state here, while the one-off test demands the old
    // state after a failure. A mixture of the two is still an error.
    EXPECT_TRUE(after == before || after == expected_after) << "step " << step;
    if (result) {
      EXPECT_EQ(after, expected_after) << "step " << step;
    }
    // A read that succeeded during the fault must agree with the one after recovery, or it has
    // shown data that was later rolled back.
    if (cards) {
      EXPECT_EQ(*cards, *cards_after) << "a read during the fault saw other cards; step " << step;
    }
    if (edits) {
      EXPECT_EQ(*edits, *store.count_active_pending_edits()) << "step " << step;
    }
    CardRow next = card_a();
    next.card_id = "next";
    EXPECT_TRUE(store.upsert_card(next)) << "step " << step;
    if (calls < step) break;
    ASSERT_LT(step, 10000);
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, LastingInterrupt, ::testing::ValuesIn(writes),
                         [](const auto& test) { return test.param.name; });

TEST(Faults, AnInterruptedBeginLeavesNoTransactionOpen) {
  auto store = open_store();
  // One fixed step, the third handler call, at which the write of C1 is expected to fail.
  Interrupter fault{.first = 3};
  install(store, fault);
  CardRow first;
  first.card_id = "C1";
  EXPECT_FALSE(store.upsert_card(first));
  remove_handler(store);
  EXPECT_TRUE(testing::in_autocommit(store));
  CardRow second;
  second.card_id = "C2";
  EXPECT_TRUE(store.upsert_card(second));
  // One card means that C1 left nothing behind and that C2 was committed.
  EXPECT_EQ(store.read_all_cards()->size(), 1u);
}

// Denies the inserts of product names and every ROLLBACK while `active`.
int deny_names_and_rollback(void* active, int action, const char* first, const char*, const char*,
                            const char*) {
  // The flag is read through the pointer on each call, so a test ends the fault by changing its
  // own bool and leaves the authorizer installed.
  if (!*static_cast<bool*>(active)) return SQLITE_OK;
  // For SQLITE_INSERT this argument is the table name, for SQLITE_TRANSACTION the operation. It
  // can be null for other actions, and a string_view must not be built from null.
  const std::string_view subject = first != nullptr ? first : "";
  if (action == SQLITE_INSERT && subject == "card_product_names") return SQLITE_DENY;
  // BEGIN is let through, so the write does open its transaction and is then unable to leave it.
  if (action == SQLITE_TRANSACTION && subject == "ROLLBACK") return SQLITE_DENY;
  return SQLITE_OK;
}

TEST(Faults, AFailedRollbackKeepsTheHalfDoneWriteFromReadersAndIsUndoneOnceItWorks) {
  auto store = open_store();
  ASSERT_TRUE(store.upsert_card(card_a()));
  bool active = true;
  store.with_connection([&](sqlite3& connection) {
    sqlite3_set_authorizer(&connection, deny_names_and_rollback, &active);
  });

  CardRow changed = card_a();
  changed.product_names = {"Dock", "Cable"};
  // The authorizer is asked while a statement is compiled, and SQLITE_DENY makes that fail with
  // SQLITE_AUTH.
  auto written = store.upsert_card(changed);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().primary_code(), SQLITE_AUTH);

  // The names are deleted inside the transaction that could not be rolled back: a read now must
  // fail rather than show the card without them.
  auto during = store.read_all_cards();
  ASSERT_FALSE(during) << "a read saw " << during->front();
  EXPECT_THAT(during.error().message(), HasSubstr("could not be rolled back"));
  // A new write is refused as well; otherwise it would join the transaction that is still open and
  // share its fate.
  EXPECT_FALSE(store.queue_pending_edit("card", "A", "SaveNote", "{}"));

  // From here ROLLBACK is allowed again. No repair call is made: the read below has to clear the
  // leftover transaction by itself before it answers.
  active = false;
  auto after = store.read_all_cards();
  ASSERT_TRUE(after) << after.error();
  // "Headset" and "Controller" are back, so the deletion was undone and neither "Dock" nor "Cable"
  // got in.
  EXPECT_EQ(after->front().product_names, card_a().product_names);
  EXPECT_TRUE(testing::in_autocommit(store));
  EXPECT_TRUE(store.upsert_card(changed));
  EXPECT_EQ(store.read_all_cards()->front().product_names, changed.product_names);
}

// The migration runner under an interrupt at every step: a failure lists exactly the migrations
// whose script and history row both committed.
TEST(Faults, AnInterruptedMigrationRunListsEveryMigrationThatCommitted) {
  const auto& migrations = *detail::embedded_migrations();
  for (int step = 1;; ++step) {
    // An empty database for each step, with the handler set directly on the connection, so the
    // count starts with the runner's own first statement.
    auto connection = testing::open_bare_connection();
    Interrupter fault{.first = step};
    sqlite3_progress_handler(connection.get(), 1, &Interrupter::handle, &fault);
    auto applied = detail::run_migrations(*connection, migrations);
    sqlite3_progress_handler(connection.get(), 0, nullptr, nullptr);
    // SQLite gives a value other than 0 here when no transaction is open.
    EXPECT_NE(sqlite3_get_autocommit(connection.get()), 0) << "step " << step;

    // An early interrupt can stop the run before the history table exists. `rows` would throw on
    // the missing table, so in that case the recorded list stays empty.
    const bool has_history = testing::query_int(*connection,
                                                "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                                                "'schema_history'") == 1;
    std::vector<std::string> recorded;
    if (has_history) {
      recorded = rows(*connection, "SELECT version FROM schema_history ORDER BY version");
    }
    if (applied) {
      // A run that succeeds records 12 versions. The number is fixed here, so it has to follow
      // when a migration is added.
      EXPECT_EQ(recorded.size(), 12u) << "step " << step;
    } else {
      // Only this kind of failure is expected from an interrupt, and it carries the list of
      // applied migrations that is compared below.
      const auto* failure = std::get_if<MigrationError::DatabaseFailure>(&applied.error().detail);
      ASSERT_NE(failure, nullptr) << applied.error();
      std::vector<std::string> listed;
      for (const Migration& migration : failure->applied) {
        // Built in the format of `rows`, where 1 is the type code of an integer: version 4 becomes
        // "1:4|".
        listed.push_back("1:" + std::to_string(migration.version) + "|");
      }
      EXPECT_EQ(listed, recorded) << "step " << step << ": " << applied.error();
    }
    if (fault.calls < step) {
      ASSERT_TRUE(applied) << applied.error();
      break;
    }
    ASSERT_LT(step, 100000);
  }
}

// ---------------------------------------------------------------------------------------------
// Misuse

template <class T>
std::optional<StoreError> error_of(const std::expected<T, StoreError>& result) {
  // Reduces results of different value types to one optional error, empty on success, so that the
  // operations fit into one list.
  if (result) return std::nullopt;
  return result.error();
}

// Both misuse tests walk this list, so an operation is covered by them only once it is entered
// here. Most ids name rows from setup, so without the misuse the calls would have data to work on.
const std::vector<
    std::pair<const char*, std::function<std::optional<StoreError>(const SqliteStore&)>>>
    every_operation = {
        {"upsert_card", [](const SqliteStore& s) { return error_of(s.upsert_card(card_a())); }},
        {"upsert_cards",
         [](const SqliteStore& s) { return error_of(s.upsert_cards(std::vector{card_a()})); }},
        {"read_all_cards", [](const SqliteStore& s) { return error_of(s.read_all_cards()); }},
        {"set_card_issue_number",
         [](const SqliteStore& s) { return error_of(s.set_card_issue_number("A", 1)); }},
        {"read_card_issue_number",
         [](const SqliteStore& s) { return error_of(s.read_card_issue_number("A")); }},
        {"upsert_product",
         [](const SqliteStore& s) {
           return error_of(s.upsert_product({"Q", "Q", {}, {}, {}}));
         }},
        {"read_all_products", [](const SqliteStore& s) { return error_of(s.read_all_products()); }},
        {"read_product_by_id",
         [](const SqliteStore& s) { return error_of(s.read_product_by_id("P")); }},
        {"upsert_unit",
         [](const SqliteStore& s) {
           return error_of(s.upsert_unit({"SN-9", "P", "Available", {}, {}, {}}));
         }},
        {"read_unit_by_id",
         [](const SqliteStore& s) { return error_of(s.read_unit_by_id("SN-1")); }},
        {"read_units_by_card",
         [](const SqliteStore& s) { return error_of(s.read_units_by_card("A")); }},
        {"read_units_by_product",
         [](const SqliteStore& s) { return error_of(s.read_units_by_product("P")); }},
        {"update_unit_state",
         [](const SqliteStore& s) {
           return error_of(s.update_unit_state("SN-1", "Assigned", std::nullopt, std::nullopt));
         }},
        {"set_unit_issue_number",
         [](const SqliteStore& s) { return error_of(s.set_unit_issue_number("SN-1", 2)); }},
        {"queue_pending_edit",
         [](const SqliteStore& s) {
           return error_of(s.queue_pending_edit("card", "A", "SaveNote", "{}"));
         }},
        {"count_active_pending_edits",
         [](const SqliteStore& s) { return error_of(s.count_active_pending_edits()); }},
        {"has_pending_edits_for_entity",
         [](const SqliteStore& s) {
           return error_of(s.has_pending_edits_for_entity("card", "A"));
         }},
        {"backup_to",
         [](const SqliteStore& s) {
           testing::TempDirectory folder;
           return error_of(s.backup_to(folder / "copy.db"));
         }},
};

TEST(Misuse, AnOperationCalledBackFromWithConnectionFailsAndChangesNothing) {
  auto store = open_store();
  setup(store);
  const auto before = state_of(store);
  // Catches what comparing states cannot: upsert_card(card_a()) would write the values already
  // stored and leave the state looking the same.
  const std::int64_t changes = testing::total_changes(store);
  for (const auto& [name, operation] : every_operation) {
    // The callback hands the operation's error out as the result of with_connection, so the checks
    // run after the callback has ended.
    auto error = store.with_connection([&](sqlite3&) { return operation(store); });
    ASSERT_TRUE(error.has_value()) << name << " ran inside the callback";
    EXPECT_EQ(error->primary_code(), SQLITE_MISUSE) << name;
    EXPECT_THAT(error->message(), HasSubstr("from inside with_connection")) << name;
  }
  EXPECT_EQ(testing::total_changes(store), changes);
  EXPECT_EQ(state_of(store), before);
  EXPECT_TRUE(store.upsert_card(card_a())) << "the store works after the callback";
}

TEST(Misuse, WithConnectionCalledBackFromItsOwnCallbackThrows) {
  auto store = open_store();
  // The inner call has no StoreError to return, since the result is whatever the callback gives,
  // so the misuse is reported by an exception.
  EXPECT_THROW(store.with_connection([&](sqlite3&) { store.with_connection([](sqlite3&) {}); }),
               std::logic_error);
  // The exception has passed through the outer callback by now. This write can only work if that
  // call gave the lock back on the way out.
  EXPECT_TRUE(store.upsert_card(card_a())) << "the lock was released";
}

TEST(Misuse, AnotherStoreMayBeUsedFromInsideACallback) {
  auto outer = open_store();
  auto inner = open_store();
  // The ban on calling back applies to the store in use and not to the thread, which holds the
  // outer store while it writes to the inner one.
  outer.with_connection([&](sqlite3&) { EXPECT_TRUE(inner.upsert_card(card_a())); });
  EXPECT_EQ(inner.read_all_cards()->size(), 1u);
}

TEST(Misuse, AMovedFromStoreAnswersEveryOperationWithAnError) {
  auto store = open_store();
  // The connection now belongs to `moved`, and `store` must answer with an error instead of
  // reaching for it. No setup is needed, as the operations are meant to fail before they look at
  // data.
  SqliteStore moved = std::move(store);
  for (const auto& [name, operation] : every_operation) {
    auto error = operation(store);  // NOLINT(bugprone-use-after-move): that is the point
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_EQ(error->primary_code(), SQLITE_MISUSE) << name;
    EXPECT_EQ(error->message(), "store has been moved from") << name;
  }
  EXPECT_THROW(store.with_connection([](sqlite3&) {}), std::logic_error);
  EXPECT_TRUE(moved.upsert_card(card_a()));
}

// ---------------------------------------------------------------------------------------------
// The statement layer

TEST(Statements, ATextWithASecondStatementIsRefused) {
  auto connection = testing::open_bare_connection();
  exec(*connection, "CREATE TABLE t (x)");
  // SQLite itself compiles only the first statement and hands back the rest as a tail. Without
  // this refusal the DELETE would be dropped silently.
  auto two = detail::Statement::prepare(*connection, "INSERT INTO t VALUES (1); DELETE FROM t");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().primary_code(), SQLITE_MISUSE);
  EXPECT_EQ(two.error().message(), "statement text holds more than one statement");
  // What may follow the statement is anything that holds no further one: a semicolon, white space
  // or a comment.
  for (const char* one :
       {"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (1);", "INSERT INTO t VALUES (1); \n",
        "INSERT INTO t VALUES (1); -- why", "INSERT INTO t VALUES (1) /* why */"}) {
    EXPECT_TRUE(detail::Statement::prepare(*connection, one)) << one;
  }
  // The first statement must not run either. The statements prepared above were never stepped, so
  // a count of 0 shows that this INSERT was not carried out.
  EXPECT_FALSE(detail::execute(*connection, "INSERT INTO t VALUES (2); DROP TABLE t"));
  EXPECT_EQ(testing::query_int(*connection, "SELECT COUNT(*) FROM t"), 0);
}

// A TEXT value that SQLite cannot hand out (no memory for the conversion) is a failure, not "".
TEST(Statements, ATextThatCannotBeReadIsAFailureNotAnEmptyText) {
  auto connection = testing::open_bare_connection();
  // UTF-16 storage makes every UTF-8 read a conversion that needs memory.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  detail::ConnectionHandle wide(raw);
  exec(*wide, "PRAGMA encoding = 'UTF-16le'; CREATE TABLE t (x TEXT);");
  // The hex text of 4,000,000 bytes has 8,000,000 characters, which take 16,000,000 bytes in
  // UTF-16 and 8,000,000 once converted to UTF-8. That is far beyond the 1,000,000 spare bytes
  // allowed below.
  exec(*wide, "INSERT INTO t VALUES (hex(zeroblob(4000000)))");
  auto statement =
      testing::value_or_throw(detail::Statement::prepare(*wide, "SELECT x FROM t"), "prepare");
  // The row is fetched before memory gets scarce, so the failure comes from reading the text and
  // not from the step.
  ASSERT_TRUE(*statement.step());
  // A negative argument changes nothing and only returns the limit in force, which is put back
  // afterwards.
  const sqlite3_int64 limit = sqlite3_hard_heap_limit64(-1);
  sqlite3_hard_heap_limit64(sqlite3_memory_used() + 1000000);
  auto text = statement.column_text(0);
  // The limit applies to the whole process, so it is restored before the assertions, which may
  // leave the test early or need memory for their messages.
  sqlite3_hard_heap_limit64(limit);
  ASSERT_FALSE(text) << "read " << text->size() << " bytes";
  EXPECT_EQ(text.error().primary_code(), SQLITE_NOMEM);
}

}  // namespace
}  // namespace service::db::sqlite
