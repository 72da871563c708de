// The records that the store reads and writes: cards with their notes, products and serial
// units. Plain aggregates, compared field by field.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace service::db::sqlite {

// One note of a card, held in a row of `notes`. Within a card a note is known by its
// (note_date, content) pair.
struct NoteRow {
  std::string note_date;
  std::string content;
  std::optional<std::string> author;  // the author's GitHub handle

  bool operator==(const NoteRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const NoteRow& note);

// One order or package sent to a recipient, with its product names (by position) and its notes
// (newest first when read).
struct CardRow {
  std::string card_id;
  std::optional<std::string> recipient_id;  // when present, names a row of `recipients`
  std::optional<std::string> recipient_name;
  std::optional<std::string> shopify_order_id;
  std::optional<std::string> shopify_order_name;
  std::optional<std::string> shopify_customer_id;
  std::optional<std::string> email;
  std::optional<std::string> shipment_status;
  std::optional<std::string> shipment_status_date;
  bool partial_data = false;
  bool is_unassigned = false;
  std::optional<std::string> unassigned_customer_name;
  std::optional<std::int64_t> last_updated_at;
  std::vector<std::string> product_names;
  std::string product_refs_json = "[]";  // stored and returned unchanged, never parsed
  std::vector<NoteRow> notes;
  std::optional<std::int64_t> github_issue_number;  // filled by reads, ignored by upsert_card

  bool operator==(const CardRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CardRow& card);

// One product of the catalog, a row of `products`.
struct ProductRow {
  std::string product_id;
  std::string name;
  std::optional<std::string> image_url;
  std::optional<std::string> shopify_product_url;
  std::optional<std::int64_t> github_issue_number;

  bool operator==(const ProductRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ProductRow& product);

// One serial unit of a product, a row of `serial_instances`, keyed by (serial_id, product_id).
struct UnitRow {
  std::string serial_id;
  std::string product_id;                       // names a row of `products`
  std::string state;                            // "Available", "Assigned", ...
  std::optional<std::string> assigned_card_id;  // when present, names a row of `cards`
  std::optional<std::string> assigned_at;       // stored and returned unchanged
  std::optional<std::int64_t> github_issue_number;

  bool operator==(const UnitRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const UnitRow& unit);

}  // namespace service::db::sqlite
