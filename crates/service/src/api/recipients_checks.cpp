/*
 * Checks how a snapshot is put together from stored packages and items, above all which package
 * counts as the primary one. Each case starts with its own repository holding recipient "r1", adds
 * the packages and items it needs through the helpers, and inspects the snapshot taken last. The
 * status given to each package, or its absence, is what steers the choice under test.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "check_support.hpp"
#include "service/api/recipients.hpp"

namespace service::api::recipients {
namespace {

using db::repository::CatalogItem;
using db::repository::Package;
using db::repository::Recipient;
using db::repository::RecipientRepository;
using Text = std::optional<std::string>;
using Names = std::vector<std::string>;

// Recipient "r1" named "TestUser"; each record written to the repository with expected version 0.
RecipientRepository repository_with_recipient() {
  // A new repository for each caller, so records added by one case cannot show up in another.
  RecipientRepository repository;
  Recipient recipient = Recipient::from_id("r1");
  recipient.name = "TestUser";
  check_runner::unwrap(repository.upsert_recipient(std::move(recipient), 0));
  return repository;
}

// Ties the package to "r1", the recipient whose snapshot the cases take. Passing nullopt as the
// status makes a package that is primary only when no package has a status.
void add_package(RecipientRepository& repository, std::string package_id, Text status) {
  check_runner::unwrap(repository.upsert_package(
      Package{.package_id = std::move(package_id), .recipient_id = "r1", .status = status}, 0));
}

// The package_id decides whether the item can appear in last_received_items; all_item_names takes
// it either way.
void add_item(RecipientRepository& repository, std::string item_id, std::string package_id,
              std::string name, Text image_url = std::nullopt) {
  check_runner::unwrap(repository.upsert_item(CatalogItem{.item_id = std::move(item_id),
                                                          .package_id = std::move(package_id),
                                                          .display_name = std::move(name),
                                                          .image_url = std::move(image_url),
                                                          .is_active = true},
                                              0));
}

// Lets a case ask for a name without fixing its position in the list.
bool contains(const Names& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

// The items are spread over two packages and neither has a status, so the full list must not
// depend on the primary package. The size of 3 together with the three lookups rules out extra or
// repeated names.
SERVICE_CHECK(api::recipients, snapshot_returns_all_item_names) {
  RecipientRepository repository = repository_with_recipient();
  add_package(repository, "p1", std::nullopt);
  add_package(repository, "p2", std::nullopt);
  add_item(repository, "i1", "p1", "Widget A");
  add_item(repository, "i2", "p1", "Widget B");
  add_item(repository, "i3", "p2", "Gadget C");
  RecipientSnapshot snapshot = check_runner::unwrap(recipient_snapshot(repository, "r1"));
  CHECK_EQ(snapshot.all_item_names.size(), std::size_t{3});
  CHECK(contains(snapshot.all_item_names, "Widget A"));
  CHECK(contains(snapshot.all_item_names, "Widget B"));
  CHECK(contains(snapshot.all_item_names, "Gadget C"));
}

// Without packages there is no primary one, so the optional fields must stay empty optionals
// rather than hold empty strings.
SERVICE_CHECK(api::recipients, snapshot_no_packages_returns_none_for_summary_fields) {
  RecipientRepository repository = repository_with_recipient();
  RecipientSnapshot snapshot = check_runner::unwrap(recipient_snapshot(repository, "r1"));
  CHECK(snapshot.all_item_names.empty());
  CHECK(snapshot.last_received_items.empty());
  CHECK_EQ(snapshot.last_shipment_date, Text());
  CHECK_EQ(snapshot.last_status_update, Text());
}

// Only presence is checked: a primary package with a status must fill the field.
SERVICE_CHECK(api::recipients, snapshot_last_shipment_date_from_package_with_status) {
  RecipientRepository repository = repository_with_recipient();
  add_package(repository, "p1", "Shipped");
  add_package(repository, "p2", std::nullopt);
  add_item(repository, "i1", "p1", "Item One");
  RecipientSnapshot snapshot = check_runner::unwrap(recipient_snapshot(repository, "r1"));
  CHECK(snapshot.last_shipment_date.has_value());
}

// Here p1 is both the first package and the only one with a status. The case shows that p2's item
// is left out, but not which of the two rules chose p1.
SERVICE_CHECK(api::recipients, snapshot_last_received_items_from_primary_package) {
  RecipientRepository repository = repository_with_recipient();
  add_package(repository, "p1", "Delivered");
  add_package(repository, "p2", std::nullopt);
  add_item(repository, "i1", "p1", "Primary Item");
  add_item(repository, "i2", "p2", "Other Item");
  RecipientSnapshot snapshot = check_runner::unwrap(recipient_snapshot(repository, "r1"));
  CHECK_EQ(snapshot.last_received_items, Names{"Primary Item"});
}

// Separates the two rules: p1 has no status and p2 does, so picking simply the first package would
// give "No Status Item" and fail.
SERVICE_CHECK(api::recipients, snapshot_multiple_packages_picks_first_with_status) {
  RecipientRepository repository = repository_with_recipient();
  add_package(repository, "p1", std::nullopt);
  add_package(repository, "p2", "In Transit");
  add_item(repository, "i1", "p1", "No Status Item");
  add_item(repository, "i2", "p2", "Status Item");
  RecipientSnapshot snapshot = check_runner::unwrap(recipient_snapshot(repository, "r1"));
  CHECK_EQ(snapshot.last_received_items, Names{"Status Item"});
}

// The package has no status, so the product names must be filled without one. The item also
// carries an image URL, and the exact comparison shows that only its display name is listed.
SERVICE_CHECK(api::recipients, item_names_appear_in_product_names) {
  RecipientRepository repository = repository_with_recipient();
  add_package(repository, "p1", std::nullopt);
  add_item(repository, "img-item", "p1", "Widget", "https://cdn.example.com/images/widget.png");
  RecipientSnapshot snapshot = check_runner::unwrap(recipient_snapshot(repository, "r1"));
  CHECK_EQ(snapshot.product_names, Names{"Widget"});
}

}  // namespace service::api::recipients
