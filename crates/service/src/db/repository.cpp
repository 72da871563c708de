/*
 * Stores recipients, packages and catalog items in keyed maps under a version check, and answers
 * lookups with copies. Two indexes of pointers into those maps lead from a recipient to its
 * packages and from a package to its active items, and load_recipient_bundle follows them in that
 * order instead of scanning. Code that changes a package's recipient, an item's package or its
 * active flag must update the matching index too. Since the indexes hold addresses, stored records
 * are overwritten in place, and copying a repository rebuilds the indexes over the new maps.
 */
#include "service/db/repository.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <utility>

#include "db/repository_write.hpp"
#include "debug_format.hpp"
#include "random.hpp"
#include "siphash.hpp"
#include "unicode.hpp"

namespace service::db::repository {
namespace {

// Adds `record` under `key` to one of the indexes, whose records are kept sorted by `id`.
template <class Index, class Record>
void add_to_index(Index& index, std::string_view key, const Record* record,
                  std::string Record::*id) {
  auto found = index.find(key);
  if (found == index.end()) {
    found = index.emplace(std::string(key), std::vector<const Record*>{}).first;
  }
  std::vector<const Record*>& records = found->second;
  // The id decides the slot, so it must be set before this call and stay unchanged while the
  // record is indexed. Duplicates are not filtered: adding a record twice would list it twice.
  records.insert(std::ranges::lower_bound(records, record->*id, std::less<>{}, id), record);
}

// Takes `record` out from under `key`; a key left without records goes.
template <class Index, class Record>
void remove_from_index(Index& index, std::string_view key, const Record* record,
                       std::string Record::*id) {
  auto found = index.find(key);
  if (found == index.end()) return;
  std::vector<const Record*>& records = found->second;
  auto at = std::ranges::lower_bound(records, record->*id, std::less<>{}, id);
  // The id finds the place and the pointer comparison confirms it, so a record that is not listed
  // leaves the others alone.
  if (at != records.end() && *at == record) records.erase(at);
  if (records.empty()) index.erase(found);
}

}  // namespace

// Draws a fresh 128-bit key per default-constructed hasher, so hash values mean nothing outside
// the hasher that made them and its copies.
RecipientRepository::IdHash::IdHash() {
  std::array<std::byte, 16> key{};
  detail::fill_random(key);
  auto word = [&key](std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      // Assembles the word low byte first on any host: bytes 0x01, 0x02 and six zeros give 0x0201.
      // Widening comes before the shift, which reaches 56 bits.
      value |= std::uint64_t{std::to_integer<std::uint8_t>(key[offset + i])} << (8 * i);
    }
    return value;
  };
  key0_ = word(0);
  key1_ = word(8);
}

std::size_t RecipientRepository::IdHash::operator()(std::string_view id) const noexcept {
  detail::SipHasher13 hasher(key0_, key1_);
  hasher.write(id);
  return static_cast<std::size_t>(hasher.finish());
}

// Leaves out the indexes, whose pointers would still lead into `other`; index_all builds them from
// the copied maps.
RecipientRepository::RecipientRepository(const RecipientRepository& other)
    : recipients_(other.recipients_),
      packages_(other.packages_),
      items_(other.items_),
      auxiliary_lists_(other.auxiliary_lists_) {
  index_all();
}

RecipientRepository& RecipientRepository::operator=(const RecipientRepository& other) {
  // The full copy is made first, so an exception while copying leaves this repository as it was. A
  // move assignment has to take the temporary; with only the copy assignment, this line would call
  // itself without end.
  if (this != &other) *this = RecipientRepository(other);
  return *this;
}

// No index points at recipients, so versioned_write is the whole job.
std::expected<std::int64_t, VersionConflict> RecipientRepository::upsert_recipient(
    Recipient recipient, std::int64_t expected_version) {
  return detail::versioned_write(recipients_, std::move(recipient), &Recipient::recipient_id,
                                 expected_version);
}

std::expected<std::int64_t, VersionConflict> RecipientRepository::upsert_package(
    Package package, std::int64_t expected_version) {
  auto stored = packages_.find(std::string_view(package.package_id));
  const bool is_new = stored == packages_.end();
  // Runs before any change, so a conflict or an overflow exception leaves the map and the index as
  // they were.
  auto version = detail::next_version(is_new ? nullptr : &stored->second.version, expected_version);
  if (!version) return version;
  package.version = *version;
  if (is_new) {
    // Copied out first, because the emplace moves `package` away.
    std::string key = package.package_id;
    stored = packages_.emplace(std::move(key), std::move(package)).first;
    add_to_index(packages_by_recipient_, stored->second.recipient_id, &stored->second,
                 &Package::package_id);
    return version;
  }
  // With p1 stored for r1 at version 3, writing it for r2 with expected version 3 takes it off
  // r1's list, files it under r2 and returns 4. Both index steps precede the assignment, which
  // overwrites the old recipient_id and moves the new one out of `package`. With the same
  // recipient the index entry stays valid, as neither address nor id changes.
  if (stored->second.recipient_id != package.recipient_id) {
    remove_from_index(packages_by_recipient_, stored->second.recipient_id, &stored->second,
                      &Package::package_id);
    add_to_index(packages_by_recipient_, package.recipient_id, &stored->second,
                 &Package::package_id);
  }
  stored->second = std::move(package);
  return version;
}

std::expected<std::int64_t, VersionConflict> RecipientRepository::upsert_item(
    CatalogItem item, std::int64_t expected_version) {
  auto stored = items_.find(std::string_view(item.item_id));
  const bool is_new = stored == items_.end();
  auto version =
      detail::next_version(is_new ? nullptr : &stored->second.item.version, expected_version);
  if (!version) return version;
  item.version = *version;
  if (is_new) {
    // Lowered before `item` is moved into the map, and stored beside it.
    std::string lower_name = detail::to_lower_full(item.display_name);
    std::string key = item.item_id;
    stored =
        items_.emplace(std::move(key), StoredItem{std::move(item), std::move(lower_name)}).first;
    const CatalogItem& added = stored->second.item;
    if (added.is_active) {
      add_to_index(active_items_by_package_, added.package_id, &added, &CatalogItem::item_id);
    }
    return version;
  }
  StoredItem& slot = stored->second;
  // Keeps lower_name in step with display_name, lowering again only when the name differs.
  if (slot.item.display_name != item.display_name) {
    slot.lower_name = detail::to_lower_full(item.display_name);
  }
  const bool same_package = slot.item.package_id == item.package_id;
  // Covers an active item that is switched off or changes package. It needs the old package_id, so
  // it must run before the slot is overwritten.
  if (slot.item.is_active && !(item.is_active && same_package)) {
    remove_from_index(active_items_by_package_, slot.item.package_id, &slot.item,
                      &CatalogItem::item_id);
  }
  // Decided while the slot still holds the old item. An active item going from p1 to p2 is removed
  // above and added below, an inactive one turning active is only added, and an active one staying
  // in p1 does neither.
  const bool to_index = item.is_active && !(slot.item.is_active && same_package);
  slot.item = std::move(item);
  if (to_index) {
    add_to_index(active_items_by_package_, slot.item.package_id, &slot.item, &CatalogItem::item_id);
  }
  return version;
}

std::optional<Package> RecipientRepository::get_package(std::string_view package_id) const {
  auto found = packages_.find(package_id);
  if (found == packages_.end()) return std::nullopt;
  return found->second;
}

// Finds inactive items too, so callers that care must look at is_active.
std::optional<CatalogItem> RecipientRepository::get_item(std::string_view item_id) const {
  auto found = items_.find(item_id);
  if (found == items_.end()) return std::nullopt;
  return found->second.item;
}

// Tells whether the item exists, so deactivating it a second time still returns true. The version
// is not raised: an expected_version read before this call still matches in upsert_item.
bool RecipientRepository::deactivate_item(std::string_view item_id) {
  auto found = items_.find(item_id);
  if (found == items_.end()) return false;
  CatalogItem& item = found->second.item;
  if (item.is_active) {
    remove_from_index(active_items_by_package_, item.package_id, &item, &CatalogItem::item_id);
  }
  item.is_active = false;
  return true;
}

// Includes inactive items, in the map's own order.
std::vector<CatalogItem> RecipientRepository::load_all_items() const {
  std::vector<CatalogItem> items;
  items.reserve(items_.size());
  for (const auto& [id, stored] : items_) items.push_back(stored.item);
  return items;
}

std::vector<std::string> RecipientRepository::load_all_recipient_ids() const {
  std::vector<std::string> ids;
  ids.reserve(recipients_.size());
  for (const auto& [id, recipient] : recipients_) ids.push_back(id);
  return ids;
}

// Gives nullopt only for an unknown recipient; a known one without packages gets a bundle with two
// empty lists.
std::optional<RecipientBundle> RecipientRepository::load_recipient_bundle(
    std::string_view recipient_id) const {
  auto found = recipients_.find(recipient_id);
  if (found == recipients_.end()) return std::nullopt;

  RecipientBundle bundle{found->second, {}, {}};
  auto owned = packages_by_recipient_.find(recipient_id);
  if (owned == packages_by_recipient_.end()) return bundle;
  // The packages come sorted; the items of several packages are merged by id before the copy.
  std::vector<const CatalogItem*> items;
  bundle.packages.reserve(owned->second.size());
  for (const Package* package : owned->second) {
    bundle.packages.push_back(*package);
    // A package without active items has no key here, yet it stays in the bundle.
    auto active = active_items_by_package_.find(package->package_id);
    if (active != active_items_by_package_.end()) {
      items.insert(items.end(), active->second.begin(), active->second.end());
    }
  }
  // Each package's items are sorted, but not their concatenation: i1, i4 from p1 and i2 from p2
  // become i1, i2, i4. Only pointers are swapped, not whole items.
  std::ranges::sort(items, std::less<>{}, &CatalogItem::item_id);
  bundle.items.reserve(items.size());
  for (const CatalogItem* item : items) bundle.items.push_back(*item);
  return bundle;
}

// Expects both indexes to be empty, since add_to_index would list a record again.
void RecipientRepository::index_all() {
  // Bound by reference, because the index keeps the address of the map's element; a loop copy
  // would leave it dangling.
  for (const auto& [id, package] : packages_) {
    add_to_index(packages_by_recipient_, package.recipient_id, &package, &Package::package_id);
  }
  for (const auto& [id, stored] : items_) {
    if (!stored.item.is_active) continue;
    add_to_index(active_items_by_package_, stored.item.package_id, &stored.item,
                 &CatalogItem::item_id);
  }
}

// Field names are string literals in these operators, so renaming a member leaves the printed name
// as it was.
std::ostream& operator<<(std::ostream& out, const TaggedText& value) {
  detail::DebugStruct(out, "TaggedText").field("flag", value.flag).field("text", value.text);
  return out;
}

std::ostream& operator<<(std::ostream& out, const WrappedText& value) {
  detail::DebugStruct(out, "WrappedText").field("text", value.text);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Recipient& value) {
  detail::DebugStruct(out, "Recipient")
      .field("recipient_id", value.recipient_id)
      .field("profile_text_1", value.profile_text_1)
      .field("profile_text_2", value.profile_text_2)
      .field("profile_text_3", value.profile_text_3)
      .field("name", value.name)
      .field("profile_text_4", value.profile_text_4)
      .field("flags", value.flags)
      .field("tagged_text", value.tagged_text)
      .field("wrapped_text", value.wrapped_text)
      .field("version", value.version)
      .field("profile_text_5", value.profile_text_5)
      .field("profile_text_6", value.profile_text_6)
      .field("profile_text_7", value.profile_text_7)
      .field("profile_list_1", value.profile_list_1)
      .field("profile_list_2", value.profile_list_2);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Package& value) {
  detail::DebugStruct(out, "Package")
      .field("package_id", value.package_id)
      .field("recipient_id", value.recipient_id)
      .field("status", value.status)
      .field("latest_note", value.latest_note)
      .field("item_texts", value.item_texts)
      .field("version", value.version);
  return out;
}

std::ostream& operator<<(std::ostream& out, const ManualOverride&) {
  detail::DebugStruct(out, "ManualOverride");
  return out;
}

std::ostream& operator<<(std::ostream& out, const ShopifyLinked& value) {
  detail::DebugStruct(out, "ShopifyLinked").field("shopify_product_id", value.shopify_product_id);
  return out;
}

// Prints just the alternative held. Each alternative needs its own operator<<, or this does not
// compile.
std::ostream& operator<<(std::ostream& out, const OwnershipMode& value) {
  std::visit([&out](const auto& mode) { out << mode; }, value);
  return out;
}

// The lowered name is not printed: it belongs to StoredItem, not to CatalogItem.
std::ostream& operator<<(std::ostream& out, const CatalogItem& value) {
  detail::DebugStruct(out, "CatalogItem")
      .field("item_id", value.item_id)
      .field("package_id", value.package_id)
      .field("display_name", value.display_name)
      .field("ownership_mode", value.ownership_mode)
      .field("image_url", value.image_url)
      .field("is_active", value.is_active)
      .field("version", value.version);
  return out;
}

std::ostream& operator<<(std::ostream& out, const AuxiliaryRecord& value) {
  detail::DebugStruct(out, "AuxiliaryRecord")
      .field("text_1", value.text_1)
      .field("text_2", value.text_2)
      .field("optional_text_1", value.optional_text_1)
      .field("optional_text_2", value.optional_text_2)
      .field("text_3", value.text_3);
  return out;
}

// In a conflict from next_version, `expected` is the caller's version and `actual` the stored one,
// such as 2 against 5.
std::ostream& operator<<(std::ostream& out, const VersionConflict& value) {
  detail::DebugStruct(out, "VersionConflict")
      .field("expected", value.expected)
      .field("actual", value.actual);
  return out;
}

// A bundle from load_recipient_bundle lists packages by package_id and active items by item_id.
std::ostream& operator<<(std::ostream& out, const RecipientBundle& value) {
  detail::DebugStruct(out, "RecipientBundle")
      .field("recipient", value.recipient)
      .field("packages", value.packages)
      .field("items", value.items);
  return out;
}

}  // namespace service::db::repository
