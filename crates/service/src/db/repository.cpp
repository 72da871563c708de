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

template <class Record>
void sort_by(std::vector<Record>& records, std::string Record::*id) {
  std::ranges::sort(records, std::less<>{}, id);
}

}  // namespace

RecipientRepository::IdHash::IdHash() {
  std::array<std::byte, 16> key{};
  detail::fill_random(key);
  auto word = [&key](std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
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

std::expected<std::int64_t, VersionConflict> RecipientRepository::upsert_recipient(
    Recipient recipient, std::int64_t expected_version) {
  return detail::versioned_write(recipients_, std::move(recipient), &Recipient::recipient_id,
                                 expected_version);
}

std::expected<std::int64_t, VersionConflict> RecipientRepository::upsert_package(
    Package package, std::int64_t expected_version) {
  return detail::versioned_write(packages_, std::move(package), &Package::package_id,
                                 expected_version);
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
    std::string lower_name = detail::to_lower_full(item.display_name);
    std::string key = item.item_id;
    items_.emplace(std::move(key), StoredItem{std::move(item), std::move(lower_name)});
    return version;
  }
  StoredItem& slot = stored->second;
  if (slot.item.display_name != item.display_name) {
    slot.lower_name = detail::to_lower_full(item.display_name);
  }
  slot.item = std::move(item);
  return version;
}

std::optional<Package> RecipientRepository::get_package(std::string_view package_id) const {
  auto found = packages_.find(package_id);
  if (found == packages_.end()) return std::nullopt;
  return found->second;
}

std::optional<CatalogItem> RecipientRepository::get_item(std::string_view item_id) const {
  auto found = items_.find(item_id);
  if (found == items_.end()) return std::nullopt;
  return found->second.item;
}

bool RecipientRepository::deactivate_item(std::string_view item_id) {
  auto found = items_.find(item_id);
  if (found == items_.end()) return false;
  found->second.item.is_active = false;
  return true;
}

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

std::optional<RecipientBundle> RecipientRepository::load_recipient_bundle(
    std::string_view recipient_id) const {
  auto found = recipients_.find(recipient_id);
  if (found == recipients_.end()) return std::nullopt;

  RecipientBundle bundle{found->second, {}, {}};
  for (const auto& [id, package] : packages_) {
    if (package.recipient_id == recipient_id) bundle.packages.push_back(package);
  }
  sort_by(bundle.packages, &Package::package_id);

  // The package list is sorted by id now, so membership is a binary search.
  auto names_bundle_package = [&bundle](const std::string& package_id) {
    return std::ranges::binary_search(bundle.packages, package_id, std::less<>{},
                                      &Package::package_id);
  };
  for (const auto& [id, stored] : items_) {
    const CatalogItem& item = stored.item;
    if (item.is_active && names_bundle_package(item.package_id)) bundle.items.push_back(item);
  }
  sort_by(bundle.items, &CatalogItem::item_id);
  return bundle;
}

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

std::ostream& operator<<(std::ostream& out, const OwnershipMode& value) {
  std::visit([&out](const auto& mode) { out << mode; }, value);
  return out;
}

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

std::ostream& operator<<(std::ostream& out, const VersionConflict& value) {
  detail::DebugStruct(out, "VersionConflict")
      .field("expected", value.expected)
      .field("actual", value.actual);
  return out;
}

std::ostream& operator<<(std::ostream& out, const RecipientBundle& value) {
  detail::DebugStruct(out, "RecipientBundle")
      .field("recipient", value.recipient)
      .field("packages", value.packages)
      .field("items", value.items);
  return out;
}

}  // namespace service::db::repository
