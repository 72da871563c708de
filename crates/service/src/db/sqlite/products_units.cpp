// The product and unit store: `products` and `serial_instances`, one statement per operation.
#include "db/sqlite/statement.hpp"

namespace service::db::sqlite {
namespace {

using detail::execute;
using detail::execute_atomically;
using detail::field;
using detail::query_all;
using detail::query_optional;
using detail::RowReader;

// The column order is a contract with map_product, which reads by position 0 to 4: a column moved
// or inserted here has to move there too. The text ends right after the table name so that
// with_filter can append a WHERE or ORDER BY clause.
constexpr std::string_view select_products =
    "SELECT product_id, name, image_url, shopify_product_url, github_issue_number FROM products";

// Positions 0 to 5 match the reads in map_unit. The rowid comes last, at 6, and does not end up in
// the UnitRow; it is there to name the row in an error.
constexpr std::string_view select_units =
    "SELECT serial_id, product_id, state, assigned_card_id, assigned_at, github_issue_number, "
    "rowid FROM serial_instances";

// The product_id and name are read as required texts, the other three columns may be NULL and then
// stay absent. Column 0 is both the first field and the key that names the row in an error, so no
// extra column is selected for that.
ProductRow map_product(RowReader& row) {
  ProductRow product{
      .product_id = row.text(0),
      .name = row.text(1),
      .image_url = row.optional_text(2),
      .shopify_product_url = row.optional_text(3),
      .github_issue_number = row.optional_int64(4),
  };
  row.identify("products", 0);
  return product;
}

// The state is taken as the stored text, with no check here against a set of known states. Only
// the assignment columns and the issue number may be NULL.
UnitRow map_unit(RowReader& row) {
  UnitRow unit{
      .serial_id = row.text(0),
      .product_id = row.text(1),
      .state = row.text(2),
      .assigned_card_id = row.optional_text(3),
      .assigned_at = row.optional_text(4),
      .github_issue_number = row.optional_int64(5),
  };
  // The key is two columns; the rowid names the row in one.
  row.identify("serial_instances", 6);
  return unit;
}

// Puts one space between the parts, without which the result would read "serial_instancesWHERE".
// The filter becomes SQL text as it stands, so it must be a constant with ?1 placeholders, and
// values are bound separately.
std::string with_filter(std::string_view select, std::string_view filter) {
  return std::string(select) + " " + std::string(filter);
}

}  // namespace

// Writes the whole record, so a caller that changes one field has to pass the others back as they
// were. The literal 1 goes into is_serializable on each call, whatever the stored row held.
std::expected<void, StoreError> SqliteStore::upsert_product(const ProductRow& product) const {
  // The lock lives until the function returns, so the statement runs and its result is built while
  // it is held. If it cannot be taken, no SQL runs. The methods below follow the same pattern.
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  // REPLACE deletes the stored row first: an absent field clears the stored value, and
  // github_issue_id, never named, goes back to NULL.
  return execute_atomically(connection(),
                            "INSERT OR REPLACE INTO products (product_id, name, image_url, "
                            "shopify_product_url, is_serializable, github_issue_number) "
                            "VALUES (?1, ?2, ?3, ?4, 1, ?5)",
                            field("product_id", product.product_id), field("name", product.name),
                            field("image_url", product.image_url),
                            field("shopify_product_url", product.shopify_product_url),
                            product.github_issue_number);
}

// The name is the only sort key, so products that share a name come in no fixed order.
std::expected<std::vector<ProductRow>, StoreError> SqliteStore::read_all_products() const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  return query_all(connection(), with_filter(select_products, "ORDER BY name"), map_product);
}

// An unknown id is not an error: it gives an empty optional, while a failed read comes back as a
// StoreError.
std::expected<std::optional<ProductRow>, StoreError> SqliteStore::read_product_by_id(
    std::string_view product_id) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  return query_optional(connection(), with_filter(select_products, "WHERE product_id = ?1"),
                        map_product, field("product_id", product_id));
}

// The conflict is on the pair of serial_id and product_id, so a serial id stored under another
// product does not take the update branch. Each assignment column decides for itself: a unit
// stored with NULL in both takes card c2 and time t2 from the call, one stored with c1 and t1
// keeps them.
std::expected<void, StoreError> SqliteStore::upsert_unit(const UnitRow& unit) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  // An existing unit keeps its state and issue number (they have their own updates) and only
  // gains an assignment where it had none.
  return execute_atomically(
      connection(),
      "INSERT INTO serial_instances (serial_id, product_id, state, assigned_card_id, "
      "assigned_at, github_issue_number) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(serial_id, product_id) DO UPDATE SET "
      "assigned_card_id = COALESCE(serial_instances.assigned_card_id, "
      "excluded.assigned_card_id), "
      "assigned_at = COALESCE(serial_instances.assigned_at, excluded.assigned_at)",
      field("serial_id", unit.serial_id), field("product_id", unit.product_id),
      field("state", unit.state), field("assigned_card_id", unit.assigned_card_id),
      field("assigned_at", unit.assigned_at), unit.github_issue_number);
}

// Searches by serial_id alone, although the stored key also includes the product; the product_id
// in the result tells which product the unit belongs to.
std::expected<std::optional<UnitRow>, StoreError> SqliteStore::read_unit_by_id(
    std::string_view serial_id) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  return query_optional(connection(), with_filter(select_units, "WHERE serial_id = ?1"), map_unit,
                        field("serial_id", serial_id));
}

// Unassigned units do not match, because comparing NULL with a bound card id is not true in SQL.
// There is no ORDER BY, so callers must not rely on the order.
std::expected<std::vector<UnitRow>, StoreError> SqliteStore::read_units_by_card(
    std::string_view card_id) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  return query_all(connection(), with_filter(select_units, "WHERE assigned_card_id = ?1"), map_unit,
                   field("card_id", card_id));
}

// The serial ids sort as text, not as numbers: "10" comes before "9".
std::expected<std::vector<UnitRow>, StoreError> SqliteStore::read_units_by_product(
    std::string_view product_id) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  return query_all(connection(),
                   with_filter(select_units, "WHERE product_id = ?1 ORDER BY serial_id"), map_unit,
                   field("product_id", product_id));
}

// Unlike upsert_unit, this overwrites both assignment columns: an absent argument is bound as NULL
// and clears the stored value. To change only the state, pass the current card and time along.
// SQLite does not count an UPDATE that matches no row as a failure.
std::expected<void, StoreError> SqliteStore::update_unit_state(
    std::string_view serial_id, std::string_view state,
    std::optional<std::string_view> assigned_card_id,
    std::optional<std::string_view> assigned_at) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  return execute_atomically(connection(),
                            "UPDATE serial_instances SET state = ?1, assigned_card_id = ?2, "
                            "assigned_at = ?3 WHERE serial_id = ?4",
                            field("state", state), field("assigned_card_id", assigned_card_id),
                            field("assigned_at", assigned_at), field("serial_id", serial_id));
}

// Changes the issue number of a stored unit, which upsert_unit leaves alone on a conflict. The
// argument is a plain integer, so this call cannot set the column back to NULL.
std::expected<void, StoreError> SqliteStore::set_unit_issue_number(
    std::string_view serial_id, std::int64_t issue_number) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  return execute_atomically(
      connection(), "UPDATE serial_instances SET github_issue_number = ?1 WHERE serial_id = ?2",
      issue_number, field("serial_id", serial_id));
}

}  // namespace service::db::sqlite
