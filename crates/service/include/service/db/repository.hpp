// The recipient repository: recipients, their packages and the catalog items of those packages,
// kept in memory under optimistic versioning. A writer reads a copy, changes it and writes it
// back with the version it read; a write against a newer stored version is refused.
//
//   RecipientRepository repository;
//   auto created = repository.upsert_package({.package_id = "p1", .recipient_id = "r1"}, 0);
//   Package copy = *repository.get_package("p1");        // version 1
//   copy.status = "Delivered";
//   auto written = repository.upsert_package(copy, copy.version);  // 2, or a VersionConflict
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace service::db::repository {

// Every member of the records below has an initializer, so that a designated initializer may
// name only the fields it sets.

// A text with a flag beside it. Default construction gives the empty value: flag false, no text.
struct TaggedText {
  bool flag = false;
  std::optional<std::string> text{};

  bool operator==(const TaggedText&) const = default;
};

// A wrapped optional text. Default construction gives the empty value: no text.
struct WrappedText {
  std::optional<std::string> text{};

  bool operator==(const WrappedText&) const = default;
};

// A person who receives packages. Only the name, the flags, `tagged_text` and profile texts 2 to
// 4 reach the recipient snapshot; the other fields are stored, copied and versioned as they are.
struct Recipient {
  std::string recipient_id{};
  std::optional<std::string> profile_text_1{};
  std::optional<std::string> profile_text_2{};
  std::optional<std::string> profile_text_3{};
  std::optional<std::string> name{};
  std::optional<std::string> profile_text_4{};
  std::vector<std::string> flags{};  // the marker "stale" marks a stale recipient
  TaggedText tagged_text{};
  WrappedText wrapped_text{};
  std::int64_t version = 0;
  std::optional<std::string> profile_text_5{};
  std::optional<std::string> profile_text_6{};
  std::optional<std::string> profile_text_7{};
  std::vector<std::string> profile_list_1{};
  std::vector<std::string> profile_list_2{};

  // A recipient known by its id alone: everything else empty or absent, version 0.
  [[nodiscard]] static Recipient from_id(std::string recipient_id) {
    return Recipient{.recipient_id = std::move(recipient_id)};
  }

  bool operator==(const Recipient&) const = default;
};

// One package (an order or parcel) of a recipient. Items name their package by id; `item_texts`
// is kept for callers and not read here.
struct Package {
  std::string package_id{};
  std::string recipient_id{};
  std::optional<std::string> status{};  // display shipment status, absent while there is none
  std::optional<std::string> latest_note{};
  std::vector<std::string> item_texts{};
  std::int64_t version = 0;

  bool operator==(const Package&) const = default;
};

// The item is maintained by hand.
struct ManualOverride {
  bool operator==(const ManualOverride&) const = default;
};

// The item mirrors a Shopify product, named by its global id ("gid://shopify/Product/1").
struct ShopifyLinked {
  std::string shopify_product_id{};

  bool operator==(const ShopifyLinked&) const = default;
};

// Who maintains a catalog item.
using OwnershipMode = std::variant<ManualOverride, ShopifyLinked>;

// One item of the catalog, attached to a package. Removal clears `is_active` and keeps the record.
struct CatalogItem {
  std::string item_id{};
  std::string package_id{};
  std::string display_name{};
  OwnershipMode ownership_mode{};
  std::optional<std::string> image_url{};
  bool is_active = true;
  std::int64_t version = 0;

  bool operator==(const CatalogItem&) const = default;
};

// An element of the repository's auxiliary lists, which no operation here reads or writes.
struct AuxiliaryRecord {
  std::string text_1{};
  std::string text_2{};
  std::optional<std::string> optional_text_1{};
  std::optional<std::string> optional_text_2{};
  std::string text_3{};

  bool operator==(const AuxiliaryRecord&) const = default;
};

// A refused versioned write: the version the writer passed and the one stored.
struct VersionConflict {
  std::int64_t expected = 0;
  std::int64_t actual = 0;

  bool operator==(const VersionConflict&) const = default;
};

// A recipient with its packages and their active items, all copies. Packages come sorted by
// `package_id` and items by `item_id` (byte order), so the same content always gives the same
// bundle whatever the maps' hashing keys.
struct RecipientBundle {
  Recipient recipient{};
  std::vector<Package> packages{};
  std::vector<CatalogItem> items{};

  bool operator==(const RecipientBundle&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TaggedText& value);
std::ostream& operator<<(std::ostream& out, const WrappedText& value);
std::ostream& operator<<(std::ostream& out, const Recipient& value);
std::ostream& operator<<(std::ostream& out, const Package& value);
std::ostream& operator<<(std::ostream& out, const ManualOverride& value);
std::ostream& operator<<(std::ostream& out, const ShopifyLinked& value);
std::ostream& operator<<(std::ostream& out, const OwnershipMode& value);
std::ostream& operator<<(std::ostream& out, const CatalogItem& value);
std::ostream& operator<<(std::ostream& out, const AuxiliaryRecord& value);
std::ostream& operator<<(std::ostream& out, const VersionConflict& value);
std::ostream& operator<<(std::ostream& out, const RecipientBundle& value);

// The in-memory store of recipients, packages and catalog items. It has no lock: writes need
// exclusive access, reads may share it. Lists of several records or ids come in the maps'
// iteration order, which differs between repositories and runs, except in the bundle.
class RecipientRepository {
 public:
  // An empty repository; each of its maps gets its own random hashing key.
  RecipientRepository() = default;
  // A copy holds copies of every record, its four maps under the same hashing keys.
  RecipientRepository(const RecipientRepository& other);
  RecipientRepository& operator=(const RecipientRepository& other);
  RecipientRepository(RecipientRepository&&) = default;
  RecipientRepository& operator=(RecipientRepository&&) = default;
  ~RecipientRepository() = default;

  // Versioned writes. A record whose key is not yet stored is created with version 1, whatever
  // `expected_version` says. A stored record is replaced only when `expected_version` equals its
  // version; the new version is that plus one. The version inside the passed record is ignored.
  // A stored version at INT64_MAX cannot grow: the write throws std::overflow_error and leaves
  // the repository unchanged.
  [[nodiscard]] std::expected<std::int64_t, VersionConflict> upsert_recipient(
      Recipient recipient, std::int64_t expected_version);
  [[nodiscard]] std::expected<std::int64_t, VersionConflict> upsert_package(
      Package package, std::int64_t expected_version);
  [[nodiscard]] std::expected<std::int64_t, VersionConflict> upsert_item(
      CatalogItem item, std::int64_t expected_version);

  [[nodiscard]] std::optional<Package> get_package(std::string_view package_id) const;
  [[nodiscard]] std::optional<CatalogItem> get_item(std::string_view item_id) const;

  // Clears the item's active flag in place, without a new version. False when the id is unknown.
  [[nodiscard]] bool deactivate_item(std::string_view item_id);

  // Every stored item, inactive ones included.
  [[nodiscard]] std::vector<CatalogItem> load_all_items() const;
  [[nodiscard]] std::vector<std::string> load_all_recipient_ids() const;

  // Calls `visit(item, lower_name)` for every stored item, inactive ones included, in the order
  // of load_all_items, without copying: `lower_name` is the item's display name in full Unicode
  // lower case, kept since the item was written. Both are valid only during the call.
  template <class Visit>
  void for_each_item(Visit&& visit) const {
    for (const auto& [id, stored] : items_) {
      visit(stored.item, std::string_view(stored.lower_name));
    }
  }

  // The recipient, every package that names it, and the active items of those packages; absent
  // when no recipient has the id.
  [[nodiscard]] std::optional<RecipientBundle> load_recipient_bundle(
      std::string_view recipient_id) const;

 private:
  // SipHash-1-3 under a key drawn from the operating system's random source when the map is
  // built, so that ids from outside cannot be chosen to collide. Transparent, so lookups by
  // std::string_view need no key string.
  class IdHash {
   public:
    using is_transparent = void;
    IdHash();
    std::size_t operator()(std::string_view id) const noexcept;

   private:
    std::uint64_t key0_;
    std::uint64_t key1_;
  };

  template <class Record>
  using Map = std::unordered_map<std::string, Record, IdHash, std::equal_to<>>;

  // An item as stored, with its display name lowered once per write rather than on every
  // search.
  struct StoredItem {
    CatalogItem item;
    std::string lower_name;
  };

  Map<Recipient> recipients_;
  Map<Package> packages_;
  Map<StoredItem> items_;
  Map<std::vector<AuxiliaryRecord>> auxiliary_lists_;  // not read or written by any operation

  // What finds a recipient's packages and a package's active items without a scan, so that a
  // bundle costs what the recipient has: the records in the maps above (whose elements stay where
  // they are until the map goes), sorted by id as the bundle lists them, and kept in step by
  // every write and deactivation. A copy builds its own from its own records.
  Map<std::vector<const Package*>> packages_by_recipient_;
  Map<std::vector<const CatalogItem*>> active_items_by_package_;

  // Files every stored package and active item: how a copy gets indexes of its own.
  void index_all();
};

}  // namespace service::db::repository
