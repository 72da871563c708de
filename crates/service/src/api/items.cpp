/*
 * Turns item and package-note operations into reads and writes on the caller's repository, which
 * holds the state; nothing is kept here between calls. Renaming an item and saving a note both
 * read a record, change the copy and write it back with the version they read, so a refused write
 * comes back as a Conflict error. An id without a record becomes a NotFound error. Searching hands
 * back views copied from the matching items, so its results do not refer into the repository.
 */
#include "service/api/items.hpp"

#include <algorithm>
#include <functional>
#include <ostream>
#include <utility>
#include <variant>

#include "api/error_messages.hpp"
#include "debug_format.hpp"
#include "random.hpp"
#include "unicode.hpp"

namespace service::api::items {
namespace {

using db::repository::CatalogItem;
using db::repository::ManualOverride;
using db::repository::OwnershipMode;
using db::repository::RecipientRepository;
using db::repository::ShopifyLinked;

// get_if gives null for a ManualOverride item, so its view has no product id; a ShopifyLinked
// item's view carries a copy of the linked id.
CatalogItemView view_of(const CatalogItem& item) {
  const auto* linked = std::get_if<ShopifyLinked>(&item.ownership_mode);
  return CatalogItemView{
      item.item_id, item.display_name, item.image_url,
      linked ? std::optional<std::string>(linked->shopify_product_id) : std::nullopt};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const CatalogItemView& view) {
  detail::DebugStruct(out, "CatalogItemView")
      .field("item_id", view.item_id)
      .field("display_name", view.display_name)
      .field("image_url", view.image_url)
      .field("shopify_product_id", view.shopify_product_id);
  return out;
}

std::expected<std::string, ApiError> add_item(RecipientRepository& repository,
                                              std::string_view package_id,
                                              std::string_view display_name,
                                              std::optional<std::string> image_url,
                                              std::optional<std::string> shopify_product_id) {
  // Copied into the record below rather than moved, because the same id is the return value.
  std::string item_id = detail::random_uuid_v4();
  OwnershipMode mode = ManualOverride{};
  if (shopify_product_id) mode = ShopifyLinked{std::move(*shopify_product_id)};
  // A fresh 122-bit random id is not stored yet, so this write creates the item.
  auto created = repository.upsert_item(CatalogItem{.item_id = item_id,
                                                    .package_id = std::string(package_id),
                                                    .display_name = std::string(display_name),
                                                    .ownership_mode = std::move(mode),
                                                    .image_url = std::move(image_url),
                                                    .is_active = true,
                                                    .version = 0},
                                        0);
  static_cast<void>(created);
  return item_id;
}

// Only display_name changes on the copy that was read. The ownership mode, image and active flag
// go back as they were, so a linked item stays linked after a rename.
std::expected<void, ApiError> rename_item(RecipientRepository& repository, std::string_view item_id,
                                          std::string_view new_name) {
  std::optional<CatalogItem> item = repository.get_item(item_id);
  if (!item) return std::unexpected(detail::not_found_error("item", item_id));
  item->display_name = std::string(new_name);
  // Taken out before the record is moved into the call, so the expected version is not read from a
  // moved-from object.
  std::int64_t read_version = item->version;
  auto written = repository.upsert_item(std::move(*item), read_version);
  if (!written) return std::unexpected(detail::conflict_error("item", item_id, written.error()));
  return {};
}

// Deactivates the record instead of erasing it, so get_item still finds the item afterwards with
// is_active false.
std::expected<void, ApiError> remove_item(RecipientRepository& repository,
                                          std::string_view item_id) {
  if (!repository.deactivate_item(item_id))
    return std::unexpected(detail::not_found_error("item", item_id));
  return {};
}

// Finds the query as a substring of the lowered names, so "widget" hits both "Alpha Widget" and
// "Gamma Widget Plus". An empty query matches each item visited, and the views keep the order of
// the visit.
std::vector<CatalogItemView> search_item_catalog(const RecipientRepository& repository,
                                                 std::string_view query) {
  // The searcher below holds iterators into this string, so it must stay alive and unchanged until
  // the visit ends.
  const std::string needle = detail::to_lower_full(query);
  std::vector<CatalogItemView> views;
  // The repository keeps each name lowered since its write; only the hits are copied.
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  auto contains_needle = [&](std::string_view lower_name) {
    // An empty needle is found at the end of an empty name, which the search reports as "end".
    return needle.empty() ||
           std::search(lower_name.begin(), lower_name.end(), searcher) != lower_name.end();
  };
  repository.for_each_item([&](const CatalogItem& item, std::string_view lower_name) {
    if (contains_needle(lower_name)) views.push_back(view_of(item));
  });
  return views;
}

// The new note replaces the earlier one. An empty string is stored as a note that is present,
// which differs from a package with no note.
std::expected<void, ApiError> save_package_note(RecipientRepository& repository,
                                                std::string_view package_id, std::string note) {
  std::optional<db::repository::Package> package = repository.get_package(package_id);
  if (!package) return std::unexpected(detail::not_found_error("package", package_id));
  package->latest_note = std::move(note);
  std::int64_t read_version = package->version;
  auto written = repository.upsert_package(std::move(*package), read_version);
  if (!written)
    return std::unexpected(detail::conflict_error("package", package_id, written.error()));
  return {};
}

}  // namespace service::api::items
