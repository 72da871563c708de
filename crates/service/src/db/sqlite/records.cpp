// Debug forms of the store's records.
#include <ostream>

#include "db/sqlite/dates.hpp"
#include "debug_format.hpp"
#include "service/db/sqlite.hpp"

namespace service::db::sqlite {

// The field names are strings written by hand beside the members. A member added to the record
// still compiles without an entry here and is simply absent from the output; the same holds for
// the other printers below.
std::ostream& operator<<(std::ostream& out, const NoteRow& note) {
  service::detail::DebugStruct(out, "NoteRow")
      .field("note_date", note.note_date)
      .field("content", note.content)
      .field("author", note.author);
  return out;
}

std::ostream& operator<<(std::ostream& out, const CardRow& card) {
  service::detail::DebugStruct(out, "CardRow")
      .field("card_id", card.card_id)
      .field("recipient_id", card.recipient_id)
      .field("recipient_name", card.recipient_name)
      .field("shopify_order_id", card.shopify_order_id)
      .field("shopify_order_name", card.shopify_order_name)
      .field("shopify_customer_id", card.shopify_customer_id)
      .field("email", card.email)
      .field("shipment_status", card.shipment_status)
      .field("shipment_status_date", card.shipment_status_date)
      .field("partial_data", card.partial_data)
      .field("is_unassigned", card.is_unassigned)
      .field("unassigned_customer_name", card.unassigned_customer_name)
      .field("last_updated_at", card.last_updated_at)
      .field("product_names", card.product_names)
      .field("product_refs_json", card.product_refs_json)
      .field("notes", card.notes)
      .field("github_issue_number", card.github_issue_number);
  return out;
}

// Shows the same fields in the same order as map_product fills them.
std::ostream& operator<<(std::ostream& out, const ProductRow& product) {
  service::detail::DebugStruct(out, "ProductRow")
      .field("product_id", product.product_id)
      .field("name", product.name)
      .field("image_url", product.image_url)
      .field("shopify_product_url", product.shopify_product_url)
      .field("github_issue_number", product.github_issue_number);
  return out;
}

// The rowid that map_unit reads is not part of the record, so a printed unit is identified by
// serial_id and product_id together.
std::ostream& operator<<(std::ostream& out, const UnitRow& unit) {
  service::detail::DebugStruct(out, "UnitRow")
      .field("serial_id", unit.serial_id)
      .field("product_id", unit.product_id)
      .field("state", unit.state)
      .field("assigned_card_id", unit.assigned_card_id)
      .field("assigned_at", unit.assigned_at)
      .field("github_issue_number", unit.github_issue_number);
  return out;
}

// Month and day count from 1, as civil_from_days produces them: day 0 gives year 1970, month 1,
// day 1. The padded text form comes from format_utc_timestamp instead.
std::ostream& operator<<(std::ostream& out, const CivilDate& date) {
  service::detail::DebugStruct(out, "CivilDate")
      .field("year", date.year)
      .field("month", date.month)
      .field("day", date.day);
  return out;
}

// Joins the prefix letter, the version, two underscores and the name: a Versioned migration with
// version 7 and name "add_units" gives "V7__add_units". A prefix other than Versioned gives 'U'.
// The version is not zero-padded, so these names do not sort by version as text: "V10__" comes
// before "V2__".
std::string Migration::display_name() const {
  // Appended piece by piece: GCC 12 at -O2 sees a false overlap (-Wrestrict) in the chain of
  // operator+ that builds this from a char literal and temporaries.
  std::string text(1, prefix == MigrationPrefix::Versioned ? 'V' : 'U');
  text += std::to_string(version);
  text += "__";
  text += name;
  return text;
}

// The prefix, version and name appear only joined, through display_name(), which is computed for
// each print and is not a stored member.
std::ostream& operator<<(std::ostream& out, const Migration& migration) {
  service::detail::DebugStruct(out, "Migration")
      .field("display_name", migration.display_name())
      .field("checksum", migration.checksum)
      .field("applied_on", migration.applied_on);
  return out;
}

std::ostream& operator<<(std::ostream& out, MigrationState state) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a state is added.
  switch (state) {
    case MigrationState::Applied: return out << "Applied";
    case MigrationState::Pending: return out << "Pending";
    case MigrationState::Divergent: return out << "Divergent";
    case MigrationState::Unknown: return out << "Unknown";
  }
  // Reached by a value outside the named states, such as one cast from an integer: 9 prints as
  // "MigrationState(9)". The cast to int is needed, since streaming the state itself would select
  // this same operator again and recurse without end.
  return out << "MigrationState(" << static_cast<int>(state) << ')';
}

// The recorded and the embedded checksum are printed next to each other, so a difference between
// them can be read straight from the output.
std::ostream& operator<<(std::ostream& out, const MigrationStatus& status) {
  service::detail::DebugStruct(out, "MigrationStatus")
      .field("version", status.version)
      .field("name", status.name)
      .field("state", status.state)
      .field("applied_on", status.applied_on)
      .field("recorded_checksum", status.recorded_checksum)
      .field("embedded_checksum", status.embedded_checksum);
  return out;
}

// Only reports what the record already holds: the pending work, the refusal and the two flags at
// the end are printed as they were filled in, with nothing worked out or checked against each
// other here.
std::ostream& operator<<(std::ostream& out, const FileHistory& history) {
  service::detail::DebugStruct(out, "FileHistory")
      .field("migrations", history.migrations)
      .field("recorded_version", history.recorded_version)
      .field("embedded_version", history.embedded_version)
      .field("refusal", history.refusal)
      .field("pending", history.pending)
      .field("indexes_to_build", history.indexes_to_build)
      .field("switches_to_wal", history.switches_to_wal)
      .field("marks_as_store", history.marks_as_store);
  return out;
}

}  // namespace service::db::sqlite
