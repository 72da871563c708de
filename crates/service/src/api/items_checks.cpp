/*
 * Checks the item operations by calling them and then reading the stored records back from the
 * repository. Each case builds its own repository, so the cases share no state and can run in any
 * order. The two NotFound cases start from an empty repository, while the others start from one
 * package and mostly create their items through the add helper.
 */
#include <optional>
#include <string>
#include <vector>

#include "check_support.hpp"
#include "service/api/items.hpp"

namespace service::api::items {
namespace {

using db::repository::CatalogItem;
using db::repository::ManualOverride;
using db::repository::OwnershipMode;
using db::repository::Package;
using db::repository::RecipientRepository;
using db::repository::ShopifyLinked;
using Text = std::optional<std::string>;

// Every case but the two on an empty repository starts from package "pkg-1" of recipient "r-1".
RecipientRepository repository_with_package() {
  // Expected version 0 is what a record not stored yet is written with, as add_item does for its
  // new items.
  RecipientRepository repository;
  check_runner::unwrap(
      repository.upsert_package(Package{.package_id = "pkg-1", .recipient_id = "r-1"}, 0));
  return repository;
}

// Adds to "pkg-1" without an image and returns the new id. That id is random, so a case has to
// keep the returned value to find its item again.
std::string add(RecipientRepository& repository, std::string_view name,
                Text shopify_product_id = std::nullopt) {
  return check_runner::unwrap(
      add_item(repository, "pkg-1", name, std::nullopt, std::move(shopify_product_id)));
}

}  // namespace

// With no product id given, the stored mode must be ManualOverride.
SERVICE_CHECK(api::items, add_item_creates_manual_override_item) {
  RecipientRepository repository = repository_with_package();
  std::string id = add(repository, "Test Item");
  CatalogItem item = check_runner::expect_some(repository.get_item(id), "item should exist");
  CHECK_EQ(item.display_name, "Test Item");
  CHECK_EQ(item.ownership_mode, OwnershipMode(ManualOverride{}));
  CHECK(item.is_active);
  // Text() is an empty optional, so this asks for no image at all; a stored empty string would
  // fail it.
  CHECK_EQ(item.image_url, Text());
}

// Passes both optional values and expects each to reach the stored record unchanged.
SERVICE_CHECK(api::items, add_item_with_shopify_creates_linked_item) {
  RecipientRepository repository = repository_with_package();
  const std::string image = "https://cdn.example.com/images/shopify-item.png";
  std::string id = check_runner::unwrap(
      add_item(repository, "pkg-1", "Shopify Item", image, "gid://shopify/Product/1"));
  CatalogItem item = check_runner::unwrap(repository.get_item(id));
  CHECK_EQ(item.ownership_mode, OwnershipMode(ShopifyLinked{"gid://shopify/Product/1"}));
  CHECK_EQ(item.image_url, Text(image));
}

// Removal must leave the record readable: get_item has to find it still, with only the active flag
// turned off.
SERVICE_CHECK(api::items, remove_item_deactivates_catalog_record) {
  RecipientRepository repository = repository_with_package();
  std::string id = add(repository, "To Remove");
  check_runner::unwrap(remove_item(repository, id));
  CatalogItem item = check_runner::expect_some(repository.get_item(id), "record should survive");
  CHECK(!item.is_active);
}

// The whole error is compared, so this pins the wording "item no-such-item not found" as well as
// the kind.
SERVICE_CHECK(api::items, remove_nonexistent_item_returns_not_found) {
  RecipientRepository repository;
  auto removed = remove_item(repository, "no-such-item");
  CHECK(!removed.has_value());
  CHECK_EQ(removed.error(), (ApiError{ApiErrorKind::NotFound, "item no-such-item not found"}));
}

// Reads the item again after the rename, because rename_item returns no value that could show the
// new name.
SERVICE_CHECK(api::items, rename_item_updates_display_name_for_manual_override) {
  RecipientRepository repository = repository_with_package();
  std::string id = add(repository, "Original");
  check_runner::unwrap(rename_item(repository, id, "Renamed"));
  CHECK_EQ(check_runner::unwrap(repository.get_item(id)).display_name, "Renamed");
}

// Guards against a rename that rebuilds the record and drops the link: the name must change while
// the product id stays the same.
SERVICE_CHECK(api::items, rename_shopify_item_preserves_ownership_mode) {
  RecipientRepository repository = repository_with_package();
  std::string id = add(repository, "Shopify Original", "gid://shopify/Product/99");
  check_runner::unwrap(rename_item(repository, id, "Shopify Renamed"));
  CatalogItem item = check_runner::unwrap(repository.get_item(id));
  CHECK_EQ(item.display_name, "Shopify Renamed");
  CHECK_EQ(item.ownership_mode, OwnershipMode(ShopifyLinked{"gid://shopify/Product/99"}));
}

// The package starts without a note, so finding "Hello note" shows that the write put it there.
SERVICE_CHECK(api::items, save_package_note_updates_latest_note) {
  RecipientRepository repository = repository_with_package();
  check_runner::unwrap(save_package_note(repository, "pkg-1", "Hello note"));
  CHECK_EQ(check_runner::unwrap(repository.get_package("pkg-1")).latest_note, Text("Hello note"));
}

// The error names a package here, not an item, so a wrong first word in the text would fail the
// comparison.
SERVICE_CHECK(api::items, save_package_note_not_found) {
  RecipientRepository repository;
  auto saved = save_package_note(repository, "no-pkg", "note");
  CHECK(!saved.has_value());
  CHECK_EQ(saved.error(), (ApiError{ApiErrorKind::NotFound, "package no-pkg not found"}));
}

// Two of the three names contain "widget" once lowered and "Beta Gadget" does not, so the expected
// count is 2.
SERVICE_CHECK(api::items, search_item_catalog_case_insensitive) {
  RecipientRepository repository = repository_with_package();
  for (const char* name : {"Alpha Widget", "Beta Gadget", "Gamma Widget Plus"}) {
    add(repository, name);
  }
  std::vector<CatalogItemView> found = search_item_catalog(repository, "widget");
  CHECK_EQ(found.size(), std::size_t{2});
  for (const CatalogItemView& view : found) {
    // Lowered by hand for ASCII letters, so the check does not rest on the to_lower_full that the
    // search uses. For example 'W' becomes 'W' - 'A' + 'a', which is 'w'.
    std::string lowered;
    for (char c : view.display_name) {
      lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    CHECK(lowered.find("widget") != std::string::npos);
  }
}

}  // namespace service::api::items
