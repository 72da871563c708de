/*
 * Checks the SQLite store by writing rows through its operations and comparing what the reads give
 * back. Every check opens a store of its own through `open_store` and writes whatever rows it
 * relies on, so none builds on rows another check left. Small helpers supply the products, cards,
 * units and pending edits that a check needs but is not about. Store calls go through `expect_ok`,
 * which hands on the value for the comparison. The one step outside the store's own operations is
 * `set_dormant`, which runs SQL on the connection to reach a state the queue cannot produce.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "check_support.hpp"
#include "db/sqlite/statement.hpp"
#include "service/db/sqlite.hpp"

namespace service::db::sqlite {
namespace {

using check_runner::expect_ok;
using check_runner::expect_some;

// A default argument is evaluated where the call is written, so `where` holds the line of the
// calling check. Each helper passes it on to `expect_ok`; without it, the position would be one
// inside the helper.
SqliteStore open_store(std::source_location where = std::source_location::current()) {
  return expect_ok(open_in_memory(), "open_in_memory", where);
}

void upsert_fixture_product(const SqliteStore& store, std::string_view product_id,
                            std::source_location where = std::source_location::current()) {
  // The optional fields stay absent, and every fixture product has the same name, so only the id
  // tells them apart. The id needs the explicit `std::string` because a `string_view` does not
  // convert to one implicitly.
  expect_ok(store.upsert_product(ProductRow{std::string(product_id), "Test Product", std::nullopt,
                                            std::nullopt, std::nullopt}),
            "upsert product", where);
}

void upsert_fixture_card(const SqliteStore& store, std::string_view card_id,
                         std::source_location where = std::source_location::current()) {
  // Fields not set here keep the defaults of `CardRow`. The product references are an empty JSON
  // list, not an empty text.
  CardRow card;
  card.card_id = card_id;
  card.recipient_name = "Test User";
  card.product_refs_json = "[]";
  expect_ok(store.upsert_card(card), "upsert card", where);
}

// Queues an edit that differs from the others only in `entity_id`. The entity type is fixed to
// "card", which the `has_pending_edits_for_entity` checks must pass to find it. `label` describes
// the step to `expect_ok` and is not stored.
void queue_note_edit(const SqliteStore& store, std::string_view entity_id, std::string_view label,
                     std::source_location where = std::source_location::current()) {
  expect_ok(store.queue_pending_edit("card", entity_id, "SaveNote", "{}"), label, where);
}

// The queue has no operation that fails an edit, so dormancy is set on the connection itself.
void set_dormant(const SqliteStore& store, std::string_view sql,
                 std::source_location where = std::source_location::current()) {
  // `execute_batch` binds no parameters, so the SQL carries its values as literals. An UPDATE that
  // matches no row still succeeds in SQL, so a mistyped id in `sql` passes here and shows only in
  // the assertion that follows.
  expect_ok(store.with_connection(
                [&](sqlite3& connection) { return detail::execute_batch(connection, sql); }),
            "set dormant", where);
}

// Builds a unit from the fields these checks vary. The fifth field of `UnitRow` has no parameter
// and is always absent.
UnitRow unit(std::string serial_id, std::string product_id, std::string state,
             std::optional<std::string> assigned_card_id = std::nullopt,
             std::optional<std::int64_t> github_issue_number = std::nullopt) {
  return UnitRow{std::move(serial_id),        std::move(product_id), std::move(state),
                 std::move(assigned_card_id), std::nullopt,          github_issue_number};
}

}  // namespace

// Cards

SERVICE_CHECK(db::sqlite, card_product_refs_roundtrip) {
  auto store = open_store();
  // A raw string keeps the JSON's quotes unescaped. The text must come back exactly as written,
  // not merely as equivalent JSON.
  const std::string refs = R"([{"product_id":"abc","serial_id":"HMD-001"}])";
  CardRow card;
  card.card_id = "card-1";
  card.recipient_name = "Alice";
  card.product_refs_json = refs;
  expect_ok(store.upsert_card(card), "upsert");

  auto cards = expect_ok(store.read_all_cards(), "read_all");
  CHECK_EQ(cards.size(), std::size_t{1});
  CHECK_EQ(cards[0].product_refs_json, refs);
}

// Walks one card through three states: no row, a row without a number, and a row with 42. The
// first two both read as absent, so a caller cannot tell a missing card from one without an issue.
SERVICE_CHECK(db::sqlite, test_read_card_issue_number_roundtrip) {
  auto store = open_store();
  CHECK_EQ(expect_ok(store.read_card_issue_number("nonexistent"), "query ok"), std::nullopt,
           "missing row should return None");

  CardRow card;
  card.card_id = "card-1";
  card.recipient_name = "Test";
  card.product_refs_json = "[]";
  expect_ok(store.upsert_card(card), "upsert");
  CHECK_EQ(expect_ok(store.read_card_issue_number("card-1"), "query ok"), std::nullopt,
           "NULL column should return None");

  expect_ok(store.set_card_issue_number("card-1", 42), "set");
  CHECK_EQ(expect_ok(store.read_card_issue_number("card-1"), "query ok"),
           std::optional<std::int64_t>(42), "set issue number should be readable");
}

// Products and units

SERVICE_CHECK(db::sqlite, product_row_roundtrip) {
  auto store = open_store();
  const ProductRow product{"PROD-001", "Headset Alpha", "https://example.com/headset-alpha.png",
                           std::nullopt, 42};
  expect_ok(store.upsert_product(product), "upsert");

  auto products = expect_ok(store.read_all_products(), "read_all");
  CHECK_EQ(products.size(), std::size_t{1});
  CHECK_EQ(products[0].product_id, product.product_id);
  CHECK_EQ(products[0].name, product.name);
  CHECK_EQ(products[0].image_url, product.image_url);
  CHECK_EQ(products[0].github_issue_number, std::optional<std::int64_t>(42));
}

// Both writes use the id PROD-003, so the second must replace the first. A single row with the new
// name and the number 7, absent before, shows that it neither added a row nor kept old values.
SERVICE_CHECK(db::sqlite, product_upsert_overwrites) {
  auto store = open_store();
  expect_ok(
      store.upsert_product({"PROD-003", "Old Name", std::nullopt, std::nullopt, std::nullopt}),
      "upsert v1");
  expect_ok(store.upsert_product(
                {"PROD-003", "New Name", "https://example.com/new.png", std::nullopt, 7}),
            "upsert v2");

  auto products = expect_ok(store.read_all_products(), "read_all");
  CHECK_EQ(products.size(), std::size_t{1});
  CHECK_EQ(products[0].name, std::string("New Name"));
  CHECK_EQ(products[0].github_issue_number, std::optional<std::int64_t>(7));
}

SERVICE_CHECK(db::sqlite, read_product_by_id_returns_none_for_missing) {
  auto store = open_store();
  // A missing row is a successful read with an absent value, not an error, so `expect_ok` passes
  // and the comparison is with `nullopt`.
  CHECK_EQ(expect_ok(store.read_product_by_id("nonexistent"), "read"), std::nullopt);
}

SERVICE_CHECK(db::sqlite, product_unit_roundtrip) {
  auto store = open_store();
  expect_ok(
      store.upsert_product({"PROD-002", "Controller", std::nullopt, std::nullopt, std::nullopt}),
      "upsert product");
  expect_ok(store.upsert_unit(unit("CTRL-001", "PROD-002", "Available", std::nullopt, 99)),
            "upsert unit");

  auto units = expect_ok(store.read_units_by_product("PROD-002"), "read_units");
  CHECK_EQ(units.size(), std::size_t{1});
  CHECK_EQ(units[0].serial_id, std::string("CTRL-001"));
  CHECK_EQ(units[0].state, std::string("Available"));
  // The absent card must come back as absent, not as an empty text.
  CHECK_EQ(units[0].assigned_card_id, std::nullopt);
  CHECK_EQ(units[0].github_issue_number, std::optional<std::int64_t>(99));
}

SERVICE_CHECK(db::sqlite, read_unit_by_id_returns_none_for_missing) {
  auto store = open_store();
  CHECK_EQ(expect_ok(store.read_unit_by_id("nonexistent"), "read"), std::nullopt);
}

SERVICE_CHECK(db::sqlite, read_unit_by_id_returns_existing) {
  auto store = open_store();
  upsert_fixture_product(store, "PROD-RBI");
  expect_ok(store.upsert_unit(unit("SN-001", "PROD-RBI", "Available", std::nullopt, 55)), "upsert");

  auto found = check_runner::unwrap(expect_ok(store.read_unit_by_id("SN-001"), "read"));
  CHECK_EQ(found.serial_id, std::string("SN-001"));
  CHECK_EQ(found.state, std::string("Available"));
  CHECK_EQ(found.github_issue_number, std::optional<std::int64_t>(55));
}

// The card changes along with the state here; what the update must leave alone is the issue
// number.
SERVICE_CHECK(db::sqlite, update_unit_state_changes_state_only) {
  auto store = open_store();
  upsert_fixture_product(store, "PROD-UUS");
  upsert_fixture_card(store, "CARD-X");
  expect_ok(store.upsert_unit(unit("SN-002", "PROD-UUS", "Available")), "upsert");
  // The number has to be in place before the state changes. Set afterwards, 77 would be read back
  // even if the update had cleared it.
  expect_ok(store.set_unit_issue_number("SN-002", 77), "set issue number");
  expect_ok(store.update_unit_state("SN-002", "Assigned", "CARD-X", "2026-04-07T00:00:00Z"),
            "update state");

  auto found = expect_some(expect_ok(store.read_unit_by_id("SN-002"), "read"), "should exist");
  CHECK_EQ(found.state, std::string("Assigned"));
  CHECK_EQ(found.assigned_card_id, std::optional<std::string>("CARD-X"));
  CHECK_EQ(found.github_issue_number, std::optional<std::int64_t>(77),
           "github_issue_number must be preserved");
}

SERVICE_CHECK(db::sqlite, read_units_by_card_returns_assigned_units) {
  auto store = open_store();
  upsert_fixture_product(store, "PROD-RBC");
  upsert_fixture_card(store, "CARD-123");
  upsert_fixture_card(store, "CARD-999");
  expect_ok(store.upsert_unit(unit("SN-A1", "PROD-RBC", "Assigned", "CARD-123")), "upsert unit1");
  expect_ok(store.upsert_unit(unit("SN-A2", "PROD-RBC", "Assigned", "CARD-123")), "upsert unit2");
  // This unit is on another card, so the read for CARD-123 must leave it out: three units are
  // stored and two come back.
  expect_ok(store.upsert_unit(unit("SN-B1", "PROD-RBC", "Available", "CARD-999")), "upsert unit3");

  auto units = expect_ok(store.read_units_by_card("CARD-123"), "read");
  CHECK_EQ(units.size(), std::size_t{2});
  std::vector<std::string> serial_ids;
  for (const UnitRow& found : units) {
    CHECK_EQ(found.assigned_card_id, std::optional<std::string>("CARD-123"));
    serial_ids.push_back(found.serial_id);
  }
  std::sort(serial_ids.begin(), serial_ids.end());  // the read promises no order
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  CHECK_EQ(serial_ids, (std::vector<std::string>{"SN-A1", "SN-A2"}));
}

SERVICE_CHECK(db::sqlite, set_unit_issue_number_updates_number) {
  auto store = open_store();
  upsert_fixture_product(store, "PROD-SIN");
  // The unit starts without an issue number, so the 42 read below can only come from
  // `set_unit_issue_number`.
  expect_ok(store.upsert_unit(unit("SN-003", "PROD-SIN", "Available")), "upsert");
  expect_ok(store.set_unit_issue_number("SN-003", 42), "set issue number");

  auto found = expect_some(expect_ok(store.read_unit_by_id("SN-003"), "read"), "should exist");
  CHECK_EQ(found.github_issue_number, std::optional<std::int64_t>(42));
}

// Pending edits

SERVICE_CHECK(db::sqlite, count_active_pending_edits_returns_zero_on_empty_table) {
  auto store = open_store();
  CHECK_EQ(expect_ok(store.count_active_pending_edits(), "count"), std::int64_t{0});
}

SERVICE_CHECK(db::sqlite, count_active_pending_edits_returns_count_for_active_edits) {
  auto store = open_store();
  queue_note_edit(store, "C-1", "insert 1");
  queue_note_edit(store, "C-2", "insert 2");
  CHECK_EQ(expect_ok(store.count_active_pending_edits(), "count"), std::int64_t{2});
}

SERVICE_CHECK(db::sqlite, count_active_pending_edits_excludes_dormant_edits) {
  auto store = open_store();
  queue_note_edit(store, "C-1", "insert active");
  queue_note_edit(store, "C-2", "insert dormant");
  // Only C-2 is changed, so the count falls from two to one. This shows that the dormant edit is
  // left out while the active one still counts.
  set_dormant(store, "UPDATE pending_edits SET retry_count = 15 WHERE entity_id = 'C-2'");
  CHECK_EQ(expect_ok(store.count_active_pending_edits(), "count"), std::int64_t{1},
           "dormant edit should be excluded");
}

SERVICE_CHECK(db::sqlite, has_pending_edits_for_entity_returns_false_on_empty_table) {
  auto store = open_store();
  CHECK(!expect_ok(store.has_pending_edits_for_entity("card", "C-1"), "query"));
}

SERVICE_CHECK(db::sqlite, has_pending_edits_for_entity_returns_true_for_matching_entity) {
  auto store = open_store();
  queue_note_edit(store, "C-1", "insert");
  CHECK(expect_ok(store.has_pending_edits_for_entity("card", "C-1"), "query"),
        "should find the active edit");
}

// The same queued edit makes the previous check's query true; the raised `retry_count` is the only
// difference, so it alone turns the answer to false.
SERVICE_CHECK(db::sqlite, has_pending_edits_for_entity_returns_false_for_dormant_edit) {
  auto store = open_store();
  queue_note_edit(store, "C-1", "insert");
  set_dormant(store, "UPDATE pending_edits SET retry_count = 15 WHERE entity_id = 'C-1'");
  CHECK(!expect_ok(store.has_pending_edits_for_entity("card", "C-1"), "query"),
        "dormant edit should not block sync");
}

SERVICE_CHECK(db::sqlite, has_pending_edits_for_entity_returns_false_for_non_matching_entity_id) {
  auto store = open_store();
  queue_note_edit(store, "C-1", "insert");
  // The entity type matches the queued edit and only the id differs, so a query that compared the
  // type alone would fail here.
  CHECK(!expect_ok(store.has_pending_edits_for_entity("card", "C-OTHER"), "query"),
        "different entity_id should not match");
}

}  // namespace service::db::sqlite
