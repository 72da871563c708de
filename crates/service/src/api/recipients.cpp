/*
 * Builds a flat summary of one recipient from the bundle of its record, packages and items that
 * the repository loads. One package is chosen as the primary one and supplies the status fields
 * and the list of last received items, while names and counts cover the whole bundle. Values that
 * need the recipient's fields are worked out first, and only then are those fields moved into the
 * snapshot.
 */
#include "service/api/recipients.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "api/error_messages.hpp"
#include "debug_format.hpp"

namespace service::api::recipients {

// The fields are listed by hand, so a member added to the snapshot shows up in debug output only
// once it is added here too.
std::ostream& operator<<(std::ostream& out, const RecipientSnapshot& snapshot) {
  detail::DebugStruct(out, "RecipientSnapshot")
      .field("recipient_id", snapshot.recipient_id)
      .field("display_name", snapshot.display_name)
      .field("name", snapshot.name)
      .field("profile_text_4", snapshot.profile_text_4)
      .field("profile_text_2", snapshot.profile_text_2)
      .field("profile_text_3", snapshot.profile_text_3)
      .field("reserved_text_1", snapshot.reserved_text_1)
      .field("primary_status", snapshot.primary_status)
      .field("reserved_text_2", snapshot.reserved_text_2)
      .field("notes", snapshot.notes)
      .field("product_names", snapshot.product_names)
      .field("is_stale", snapshot.is_stale)
      .field("tagged_flag", snapshot.tagged_flag)
      .field("tagged_text", snapshot.tagged_text)
      .field("has_flags", snapshot.has_flags)
      .field("package_count", snapshot.package_count)
      .field("item_count", snapshot.item_count)
      .field("flags", snapshot.flags)
      .field("all_item_names", snapshot.all_item_names)
      .field("last_shipment_date", snapshot.last_shipment_date)
      .field("last_received_items", snapshot.last_received_items)
      .field("last_status_update", snapshot.last_status_update);
  return out;
}

std::expected<RecipientSnapshot, ApiError> recipient_snapshot(
    const db::repository::RecipientRepository& repository, std::string_view recipient_id) {
  auto bundle = repository.load_recipient_bundle(recipient_id);
  if (!bundle) return std::unexpected(detail::not_found_error("recipient", recipient_id));
  // A mutable reference into the bundle, because the fields of the recipient are moved out at the
  // end.
  db::repository::Recipient& recipient = bundle->recipient;
  const auto& packages = bundle->packages;
  const auto& items = bundle->items;

  RecipientSnapshot snapshot;
  for (const auto& item : items) snapshot.all_item_names.push_back(item.display_name);

  auto has_status = [](const db::repository::Package& package) {
    return package.status.has_value();
  };
  // The primary package is the first one with a status, else the first of all. With p1 lacking a
  // status and p2 "In Transit" it is p2; with no status on either it is p1. It stays null when
  // there are no packages, and the fields set from it then keep their defaults.
  const db::repository::Package* primary = nullptr;
  if (auto with_status = std::ranges::find_if(packages, has_status);
      with_status != packages.end()) {
    // Points into the bundle's own package list, which is not changed while the pointer is in use.
    primary = &*with_status;
  } else if (!packages.empty()) {
    primary = &packages.front();
  }
  if (primary) {
    if (primary->status) snapshot.last_shipment_date = primary->package_id;
    snapshot.last_status_update = primary->status;
    snapshot.primary_status = primary->status;
    // Keeps the bundle's item order and takes only items whose package_id equals that of the
    // primary package.
    for (const auto& item : items) {
      if (item.package_id == primary->package_id) {
        snapshot.last_received_items.push_back(item.display_name);
      }
    }
  }

  // Must run before the moves below, since it copies from both the name and the id. A recipient
  // without a name is shown by its id.
  snapshot.display_name = recipient.name.value_or(recipient.recipient_id);
  auto has_note = [](const db::repository::Package& package) {
    return package.latest_note.has_value();
  };
  // Searched apart from the primary package, so the note may come from a different one. At most
  // one row is added, from the first package that has a note.
  if (auto noted = std::ranges::find_if(packages, has_note); noted != packages.end()) {
    snapshot.notes.push_back(db::sqlite::NoteRow{"", *noted->latest_note, std::nullopt});
  }
  snapshot.product_names = snapshot.all_item_names;
  // Byte for byte: "Stale" is some other marker.
  snapshot.is_stale =
      std::ranges::any_of(recipient.flags, [](const std::string& flag) { return flag == "stale"; });
  // Read before recipient.flags is moved away; after the move the list could no longer be relied
  // on to tell.
  snapshot.has_flags = !recipient.flags.empty();
  snapshot.package_count = packages.size();
  snapshot.item_count = items.size();

  // From here on the recipient's fields are given up to the snapshot, so anything derived from
  // them belongs above this line.
  snapshot.recipient_id = std::move(recipient.recipient_id);
  snapshot.name = std::move(recipient.name);
  snapshot.profile_text_4 = std::move(recipient.profile_text_4);
  snapshot.profile_text_2 = std::move(recipient.profile_text_2);
  snapshot.profile_text_3 = std::move(recipient.profile_text_3);
  snapshot.tagged_flag = recipient.tagged_text.flag;
  snapshot.tagged_text = std::move(recipient.tagged_text.text);
  snapshot.flags = std::move(recipient.flags);
  return snapshot;
}

}  // namespace service::api::recipients
