/*
 * Exercises writing and reading cards in the SQLite store, together with their product names and
 * notes. Tests write through the store, then compare what it reads back, and use direct SQL to
 * prepare or inspect columns that the card interface does not expose. The later tests make a write
 * fail partway, by trigger, missing recipient or malformed text, and require that the stored cards
 * are unchanged and no transaction stays open.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite_test_support.hpp"

namespace service::db::sqlite {
namespace {

using testing::exec;
using testing::query_int;
using testing::query_text;

NoteRow note(std::string date, std::string content, std::optional<std::string> author = {}) {
  return NoteRow{std::move(date), std::move(content), std::move(author)};
}

// GoogleTest builds a new fixture object for each test, so every test opens its own store and sees
// none of another test's rows.
class CardStore : public ::testing::Test {
 protected:
  static CardRow card(std::string card_id) {
    CardRow row;
    row.card_id = std::move(card_id);
    return row;
  }

  // A failed ASSERT_TRUE records a fatal failure but returns only from this helper; the calling
  // test carries on.
  void write(const CardRow& row) {
    auto written = store_.upsert_card(row);
    ASSERT_TRUE(written) << written.error();
  }

  std::vector<CardRow> read_all() {
    return testing::value_or_throw(store_.read_all_cards(), "read");
  }

  // Throws when the card is missing, which GoogleTest reports as a failure of the running test.
  // The row is copied out before the temporary vector behind the loop is destroyed.
  CardRow read(std::string_view card_id) {
    for (CardRow& row : read_all()) {
      if (row.card_id == card_id) return row;
    }
    throw std::runtime_error("no card " + std::string(card_id));
  }

  // The query names neither card nor date, so the content has to identify a single note.
  std::int64_t note_id(std::string_view content) {
    return query_int(store_, "SELECT id FROM notes WHERE content = '" + std::string(content) + "'");
  }

  SqliteStore store_ = testing::open_store();
};

// The empty product name at the end of the list has to survive as an entry of its own. The issue
// number is left absent because a card write does not store it.
TEST_F(CardStore, EveryFieldSurvivesAWriteAndARead) {
  CardRow full{
      .card_id = "card-1",
      .recipient_id = std::nullopt,  // set below, once the recipient exists
      .recipient_name = "Alice",
      .shopify_order_id = "gid://shopify/Order/1",
      .shopify_order_name = "#1001",
      .shopify_customer_id = "gid://shopify/Customer/7",
      .email = "alice@example.com",
      .shipment_status = "In Transit",
      .shipment_status_date = "2026-04-07",
      .partial_data = true,
      .is_unassigned = true,
      .unassigned_customer_name = "A. Nonymous",
      .last_updated_at = 1775520000123,
      .product_names = {"Headset", "Controller", ""},
      .product_refs_json = R"([{"product_id":"abc","serial_id":"HMD-001"}])",
      .notes = {note("2026-04-01", "older"), note("2026-04-02", "newer")},
      .github_issue_number = std::nullopt,
  };
  // The card refers to this row by foreign key, so it has to exist before the write.
  exec(store_, "INSERT INTO recipients (recipient_id) VALUES ('r-1')");
  full.recipient_id = "r-1";
  write(full);

  CardRow expected = full;
  std::reverse(expected.notes.begin(), expected.notes.end());  // newest first
  EXPECT_EQ(read_all(), std::vector{expected});
}

TEST_F(CardStore, AbsentFieldsStayAbsentAndEmptyTextsStayEmpty) {
  CardRow row = card("card-1");
  row.email = "";
  write(row);
  const CardRow stored = read("card-1");
  EXPECT_EQ(stored.email, std::optional<std::string>(""));
  EXPECT_EQ(stored.recipient_name, std::nullopt);
  EXPECT_EQ(stored.last_updated_at, std::nullopt);
  EXPECT_FALSE(stored.partial_data);
}

TEST_F(CardStore, ReadOnANewStoreIsEmpty) {
  EXPECT_TRUE(read_all().empty());
}

TEST_F(CardStore, ProductNamesAreRewrittenOnEveryWrite) {
  CardRow row = card("card-1");
  row.product_names = {"Headset", "Controller"};
  write(row);
  row.product_names = {"Charger"};
  write(row);

  EXPECT_EQ(read("card-1").product_names, std::vector<std::string>{"Charger"});
  // Of the two earlier rows, at positions 0 and 1, neither may remain: a single row, numbered from
  // 0 again, shows that the list was replaced and not appended to.
  EXPECT_EQ(query_int(store_, "SELECT COUNT(*) FROM card_product_names"), 1);
  EXPECT_EQ(query_int(store_, "SELECT position FROM card_product_names"), 0);
}

// The stored pairs are (d1, A) and (d2, B), and the second write brings (d2, B) and (d3, C). So A
// is deleted, B is kept and C is inserted.
TEST_F(CardStore, NotesAreSynchronisedByDateAndContent) {
  CardRow row = card("card-1");
  row.notes = {note("d1", "A"), note("d2", "B")};
  write(row);
  // Set by SQL because a card write leaves them alone. If B were deleted and inserted again, both
  // values would be lost and its id would change.
  exec(store_, "UPDATE notes SET author = 'octocat', synced_at = 's' WHERE content = 'B'");
  const std::int64_t b_id = note_id("B");

  // B comes back with another author: the pair matches, so the stored row and author stay.
  row.notes = {note("d2", "B", "someone-else"), note("d3", "C", "writer")};
  write(row);

  EXPECT_EQ(read("card-1").notes,
            (std::vector{note("d3", "C"), note("d2", "B", "octocat")}));  // authors are not written
  EXPECT_EQ(note_id("B"), b_id);
  EXPECT_GT(note_id("C"), b_id);
  EXPECT_EQ(query_text(store_, "SELECT synced_at FROM notes WHERE content = 'B'"), "s");
  EXPECT_EQ(query_int(store_, "SELECT COUNT(*) FROM notes WHERE content = 'A'"), 0);
}

TEST_F(CardStore, NotesMatchOnBothDateAndContent) {
  CardRow row = card("card-1");
  row.notes = {note("d1", "same")};
  write(row);
  const std::int64_t first_id = note_id("same");
  row.notes = {note("d2", "same")};
  write(row);
  EXPECT_EQ(read("card-1").notes, std::vector{note("d2", "same")});
  // The new date makes a different pair, so the old row is deleted and another inserted; the old
  // id is not reused.
  EXPECT_NE(note_id("same"), first_id);
}

// Pairs are matched one for one and not as a set. Two equal notes against two stored ones leave
// two rows: collapsing them would give one, and failing to match them would give more.
TEST_F(CardStore, RepeatedNotePairsAreKeptAndNotMultiplied) {
  CardRow row = card("card-1");
  row.notes = {note("d1", "twice"), note("d1", "twice")};
  write(row);
  EXPECT_EQ(read("card-1").notes.size(), std::size_t{2});
  write(row);
  EXPECT_EQ(read("card-1").notes.size(), std::size_t{2});
}

TEST_F(CardStore, AnEmptyNoteListDeletesEveryNote) {
  CardRow row = card("card-1");
  row.notes = {note("d1", "A"), note("d2", "B")};
  write(row);
  row.notes.clear();
  write(row);
  EXPECT_TRUE(read("card-1").notes.empty());
  EXPECT_EQ(query_int(store_, "SELECT COUNT(*) FROM notes"), 0);
}

// The cards are written in reverse order, so cards[0] being card-1 shows that the result follows
// the key and not the order of insertion.
TEST_F(CardStore, ChildrenAreGroupedUnderTheirOwnCard) {
  CardRow first = card("card-1");
  first.product_names = {"one"};
  first.notes = {note("d", "for one")};
  CardRow second = card("card-2");
  second.product_names = {"two", "more"};
  write(second);
  write(first);
  const auto cards = read_all();
  ASSERT_EQ(cards.size(), std::size_t{2});
  EXPECT_EQ(cards[0].product_names, std::vector<std::string>{"one"});
  EXPECT_EQ(cards[0].notes, std::vector{note("d", "for one")});
  EXPECT_EQ(cards[1].product_names, (std::vector<std::string>{"two", "more"}));
  EXPECT_TRUE(cards[1].notes.empty());
}

TEST_F(CardStore, IssueNumberSurvivesLaterWrites) {
  CardRow row = card("card-1");
  write(row);
  ASSERT_TRUE(store_.set_card_issue_number("card-1", 42));
  row.github_issue_number = 7;  // the write ignores it
  row.recipient_name = "changed";
  write(row);
  // There are two layers here: the outer result says whether the read succeeded, the inner
  // optional whether a number is stored.
  EXPECT_EQ(*store_.read_card_issue_number("card-1"), std::optional<std::int64_t>(42));
  EXPECT_EQ(read("card-1").github_issue_number, std::optional<std::int64_t>(42));
}

// An update that matches no row counts as success and must not create the card. Reading the number
// of a missing card is no error either and gives nullopt.
TEST_F(CardStore, SettingTheIssueNumberOfAMissingCardChangesNothing) {
  ASSERT_TRUE(store_.set_card_issue_number("nonexistent", 5));
  EXPECT_EQ(*store_.read_card_issue_number("nonexistent"), std::nullopt);
  EXPECT_TRUE(read_all().empty());
}

// A card write stores text here, so the NULL has to be put in by SQL.
TEST_F(CardStore, NullProductRefsReadAsAnEmptyList) {
  write(card("card-1"));
  exec(store_, "UPDATE cards SET product_refs_json = NULL");
  EXPECT_EQ(read("card-1").product_refs_json, "[]");
}

// Bytes are compared, not numbers or letters of a language: "C" sorts before "c", "card-10" before
// "card-2" because "1" is below "2", and the byte C3 comes after every ASCII character.
TEST_F(CardStore, CardsComeInByteOrderOfTheirKeys) {
  for (const char* id : {"card-2", "card-\xC3\xA9", "card-10", "Card-3"}) write(card(id));
  std::vector<std::string> ids;
  for (const CardRow& row : read_all()) ids.push_back(row.card_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Card-3", "card-10", "card-2", "card-\xC3\xA9"}));
}

// A failure in any statement of the write leaves the card exactly as it was: one transaction.
struct InjectedFailure {
  // Also becomes part of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there.
  std::string name;
  // Has to create a trigger called "injected" that raises "injected failure", since the test drops
  // it by that name and compares that message.
  std::string trigger;
};

void PrintTo(const InjectedFailure& test, std::ostream* out) {
  *out << test.name;
}

// CardStore already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class CardWriteFailure : public CardStore, public ::testing::WithParamInterface<InjectedFailure> {};

TEST_P(CardWriteFailure, LeavesTheCardAsItWas) {
  CardRow original = card("card-1");
  original.recipient_name = "Alice";
  original.product_names = {"Headset", "Controller"};
  original.notes = {note("d1", "A"), note("d2", "B")};
  write(original);
  exec(store_, "UPDATE notes SET author = 'octocat' WHERE content = 'A'");
  const std::vector<CardRow> before = read_all();
  // Installed only after the original card is stored, because the product name trigger would
  // refuse that write too.
  exec(store_, GetParam().trigger);

  // This one change reaches all three triggers: it inserts a product name, deletes note A and
  // inserts the note "boom".
  CardRow changed = original;
  changed.recipient_name = "Bob";
  changed.product_names = {"Charger"};
  changed.notes = {note("d2", "B"), note("d3", "boom")};
  auto result = store_.upsert_card(changed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "injected failure");
  EXPECT_EQ(result.error().extended_code(), SQLITE_CONSTRAINT_TRIGGER);

  EXPECT_EQ(read_all(), before);
  // SQLite is in autocommit mode only while no transaction is open, so this shows that the failed
  // write ended its own.
  EXPECT_TRUE(testing::in_autocommit(store_));

  // The lock was released and the store still writes.
  exec(store_, "DROP TRIGGER injected");
  write(changed);
  EXPECT_EQ(read("card-1").recipient_name, "Bob");
}

// RAISE(ABORT) undoes the current statement but leaves the transaction and its earlier changes in
// place. The card is restored only if the store itself rolls back.
INSTANTIATE_TEST_SUITE_P(
    Cases, CardWriteFailure,
    ::testing::Values(
        InjectedFailure{"ProductNameInsert",
                        "CREATE TRIGGER injected BEFORE INSERT ON card_product_names "
                        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"},
        InjectedFailure{"NoteDelete",
                        "CREATE TRIGGER injected BEFORE DELETE ON notes "
                        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"},
        InjectedFailure{"NoteInsert",
                        "CREATE TRIGGER injected BEFORE INSERT ON notes WHEN NEW.content = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"}),
    [](const auto& test) { return test.param.name; });

TEST_F(CardStore, RefusedRecipientWritesNothing) {
  CardRow row = card("card-1");
  row.recipient_id = "nobody";
  row.product_names = {"Headset"};
  row.notes = {note("d1", "A")};
  auto result = store_.upsert_card(row);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_foreign_key_violation());
  EXPECT_TRUE(read_all().empty());
  // The child tables are counted directly because rows left without a card might not show up when
  // cards are read.
  EXPECT_EQ(query_int(store_, "SELECT COUNT(*) FROM card_product_names"), 0);
  EXPECT_EQ(query_int(store_, "SELECT COUNT(*) FROM notes"), 0);
}

// A batch of cards is one transaction: every card or none. Its statements serve every card in
// turn, so stored notes are deleted for several cards and one card is written twice, the second
// time over what the first wrote inside the batch.
TEST_F(CardStore, ABatchWritesEveryCardAsSingleWritesWould) {
  CardRow first = card("card-1");
  first.product_names = {"Headset"};
  first.notes = {note("d1", "A")};
  CardRow second = card("card-2");
  second.notes = {note("d0", "X"), note("d0", "Y")};
  const std::vector<CardRow> before{first, second};
  // Storing both cards beforehand gives the batch old notes to delete for each of them.
  for (const CardRow& row : before) write(row);
  first.product_names = {"Controller", "Cable"};
  first.notes = {note("d2", "B")};
  second.notes = {note("d1", "C"), note("d1", "C")};
  CardRow first_again = first;
  first_again.product_names = {"Cable"};
  first_again.notes = {note("d2", "B"), note("d3", "D")};
  // Card-1 comes twice: its names go from {Controller, Cable} to {Cable}, and its note B from the
  // first pass is matched while D is added.
  const std::vector<CardRow> batch{first, second, card("card-3"), first_again};
  ASSERT_TRUE(store_.upsert_cards(batch));

  // A second store receives the same rows one write at a time and serves as the expected result.
  auto single = testing::open_store();
  for (const CardRow& row : before) ASSERT_TRUE(single.upsert_card(row));
  for (const CardRow& row : batch) ASSERT_TRUE(single.upsert_card(row));
  EXPECT_EQ(read_all(), *single.read_all_cards());
  EXPECT_TRUE(store_.upsert_cards({}));
}

TEST_F(CardStore, ABatchWithOneFailingCardWritesNothing) {
  write(card("card-1"));
  // A rollback does not wind this counter back, so it can later show that rows were written and
  // then undone.
  const std::int64_t changes = testing::total_changes(store_);
  CardRow orphan = card("card-3");
  orphan.recipient_id = "nobody";
  CardRow changed = card("card-1");
  changed.product_names = {"Headset"};
  // The refused card is last, at index 2, so the writes of the two cards before it have to be
  // undone: card-1 must not gain "Headset" and card-2 must not exist.
  auto refused = store_.upsert_cards(std::vector{changed, card("card-2"), orphan});
  ASSERT_FALSE(refused);
  // SQLite's extended code carries the primary code in its low byte: 787 is 3 * 256 + 19.
  EXPECT_TRUE(refused.error().is_foreign_key_violation());
  // SQLite's codes stay; the card it stopped at is named before SQLite's text.
  EXPECT_EQ(refused.error(),
            (StoreError{StoreError::SqliteFailure{19, 787, "FOREIGN KEY constraint failed",
                                                  "cards[2] (card_id 'card-3')"}}));
  EXPECT_EQ(refused.error().message(),
            "cards[2] (card_id 'card-3'): FOREIGN KEY constraint failed");
  EXPECT_EQ(read_all(), std::vector{card("card-1")});
  EXPECT_TRUE(testing::in_autocommit(store_));

  CardRow bad_text = card("card-2");
  // The byte C3 opens a two-byte UTF-8 sequence that the text ends before completing, so it is not
  // valid UTF-8.
  bad_text.email = "caf\xC3";
  // A valid card comes first, so the error has to name index 1, and card-4 must not be left
  // behind.
  auto invalid = store_.upsert_cards(std::vector{card("card-4"), bad_text});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(),
            (StoreError{StoreError::TextConversionFailure{std::nullopt, "cards[1].email"}}));
  EXPECT_GT(testing::total_changes(store_), changes);  // the refused batch ran and rolled back
  EXPECT_EQ(read_all(), std::vector{card("card-1")});
}

}  // namespace
}  // namespace service::db::sqlite
