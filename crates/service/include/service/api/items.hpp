// The item catalog and package notes of the service API, over a RecipientRepository.
//
//   RecipientRepository repository;
//   auto id = add_item(repository, "pkg-1", "Headset", std::nullopt, std::nullopt);
//   auto renamed = rename_item(repository, *id, "Headset (refurbished)");
//   std::vector<CatalogItemView> found = search_item_catalog(repository, "HEADSET");
//   auto saved = save_package_note(repository, "pkg-1", "left at the door");
#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/api_error.hpp"
#include "service/db/repository.hpp"

namespace service::api::items {

// One search result: what a catalog listing shows of an item.
struct CatalogItemView {
  std::string item_id{};
  std::string display_name{};
  std::optional<std::string> image_url{};
  std::optional<std::string> shopify_product_id{};  // absent for items maintained by hand

  bool operator==(const CatalogItemView&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CatalogItemView& view);

// Adds an active item to the package under a fresh random UUID and returns that id. Linked to
// the Shopify product when an id is given, else maintained by hand. The package is not checked
// to exist, and any name is accepted. Never fails; the error type is kept for the API's shape.
[[nodiscard]] std::expected<std::string, ApiError> add_item(
    db::repository::RecipientRepository& repository, std::string_view package_id,
    std::string_view display_name, std::optional<std::string> image_url,
    std::optional<std::string> shopify_product_id);

// Gives the item a new display name; everything else, the active flag included, stays.
// NotFound "item <id> not found"; Conflict "item <id> version conflict: expected <e> got <a>".
// Passes on the repository's std::overflow_error when the item's version is INT64_MAX.
[[nodiscard]] std::expected<void, ApiError> rename_item(
    db::repository::RecipientRepository& repository, std::string_view item_id,
    std::string_view new_name);

// Deactivates the item; the record stays, and removing it again succeeds.
// NotFound "item <id> not found".
[[nodiscard]] std::expected<void, ApiError> remove_item(
    db::repository::RecipientRepository& repository, std::string_view item_id);

// Every item, removed ones included, whose display name contains the query, both compared in
// full Unicode lower case. An empty query finds every item.
[[nodiscard]] std::vector<CatalogItemView> search_item_catalog(
    const db::repository::RecipientRepository& repository, std::string_view query);

// Replaces the package's latest note. NotFound "package <id> not found"; Conflict
// "package <id> version conflict: expected <e> got <a>". Passes on the repository's
// std::overflow_error when the package's version is INT64_MAX.
[[nodiscard]] std::expected<void, ApiError> save_package_note(
    db::repository::RecipientRepository& repository, std::string_view package_id, std::string note);

}  // namespace service::api::items
