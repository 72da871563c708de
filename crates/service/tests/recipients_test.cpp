/*
 * Checks that `recipient_snapshot` flattens one recipient, its packages and their items into a
 * single struct with the right values. Tests store records through the helpers of the `Snapshot`
 * fixture, then read the result back and compare fields. The fixture stores "r1" before each test,
 * so a test that needs other recipient fields writes a recipient under another id. Two
 * parameterised suites derive from the fixture and run one body over a table: one for the choice
 * of the package to describe, one for the flags.
 */
#include "service/api/recipients.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace service::api::recipients {
namespace {

using db::repository::CatalogItem;
using db::repository::Package;
using db::repository::Recipient;
using db::repository::RecipientRepository;
using db::sqlite::NoteRow;
using ::testing::ElementsAre;
using Text = std::optional<std::string>;
using Names = std::vector<std::string>;

// Recipient "r1" named "TestUser"; packages and items are added per test, each record written
// with expected version 0.
class Snapshot : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test works without "r1".
  void SetUp() override {
    Recipient recipient = Recipient::from_id("r1");
    recipient.name = "TestUser";
    ASSERT_EQ(repository.upsert_recipient(recipient, 0), 1);
  }

  // Expected version 0 fits a first write only, so adding the same id twice in a test fails. The
  // assertion ends this helper, not the test that called it.
  void add_package(std::string id, Text status, Text note = std::nullopt,
                   std::string recipient_id = "r1") {
    ASSERT_EQ(repository.upsert_package(Package{.package_id = std::move(id),
                                                .recipient_id = std::move(recipient_id),
                                                .status = std::move(status),
                                                .latest_note = std::move(note)},
                                        0),
              1);
  }

  // The package need not be stored: one test puts an item in "ghost", which no one writes.
  void add_item(std::string id, std::string package_id, std::string name) {
    ASSERT_EQ(repository.upsert_item(CatalogItem{.item_id = std::move(id),
                                                 .package_id = std::move(package_id),
                                                 .display_name = std::move(name)},
                                     0),
              1);
  }

  // A missing recipient is reported as a failure, and the test goes on with an empty snapshot
  // instead of reading a value that is not there. `ASSERT_TRUE` cannot be used because the
  // function returns a value.
  RecipientSnapshot snapshot(std::string_view id = "r1") const {
    auto result = recipient_snapshot(repository, id);
    EXPECT_TRUE(result.has_value());
    return result.value_or(RecipientSnapshot{});
  }

  RecipientRepository repository;
};

// The comparison takes in the whole struct, so a "hidden" text that turned up in any field would
// fail the test.
TEST_F(Snapshot, CopiesEveryFieldItShows) {
  Recipient recipient = Recipient::from_id("r-full");
  recipient.profile_text_1 = "hidden 1";
  recipient.profile_text_2 = "two";
  recipient.profile_text_3 = "three";
  recipient.name = "Full Name";
  recipient.profile_text_4 = "four";
  recipient.flags = {"vip", "stale"};
  recipient.tagged_text = {.flag = true, .text = "tagged"};
  recipient.wrapped_text.text = "hidden wrapped";
  recipient.profile_text_5 = "hidden 5";
  recipient.profile_list_1 = {"hidden"};
  ASSERT_EQ(repository.upsert_recipient(recipient, 0), 1);
  add_package("p1", "Delivered", "note on p1", "r-full");
  add_item("i1", "p1", "Headset");

  // A package's note gives only the content of a `NoteRow`: the date stays empty and the author
  // absent. `last_shipment_date` is compared with the id of the package described, "p1".
  RecipientSnapshot expected{
      .recipient_id = "r-full",
      .display_name = "Full Name",
      .name = "Full Name",
      .profile_text_4 = "four",
      .profile_text_2 = "two",
      .profile_text_3 = "three",
      .reserved_text_1 = std::nullopt,
      .primary_status = "Delivered",
      .reserved_text_2 = std::nullopt,
      .notes = {NoteRow{.note_date = "", .content = "note on p1", .author = std::nullopt}},
      .product_names = {"Headset"},
      .is_stale = true,
      .tagged_flag = true,
      .tagged_text = "tagged",
      .has_flags = true,
      .package_count = 1,
      .item_count = 1,
      .flags = {"vip", "stale"},
      .all_item_names = {"Headset"},
      .last_shipment_date = "p1",
      .last_received_items = {"Headset"},
      .last_status_update = "Delivered",
  };
  EXPECT_EQ(snapshot("r-full"), expected);
}

// Only the display name falls back; `name` stays absent, so a caller can still tell that none was
// stored.
TEST_F(Snapshot, DisplayNameFallsBackToTheId) {
  EXPECT_EQ(snapshot().display_name, "TestUser");
  ASSERT_EQ(repository.upsert_recipient(Recipient::from_id("r-anon"), 0), 1);
  RecipientSnapshot anonymous = snapshot("r-anon");
  EXPECT_EQ(anonymous.display_name, "r-anon");
  EXPECT_EQ(anonymous.name, std::nullopt);
}

// "r1" exists but has no packages: lists are empty, counts are 0 and the single values are absent,
// while the name is still given.
TEST_F(Snapshot, NoPackagesGiveEmptySummary) {
  RecipientSnapshot result = snapshot();
  EXPECT_TRUE(result.all_item_names.empty());
  EXPECT_TRUE(result.product_names.empty());
  EXPECT_TRUE(result.last_received_items.empty());
  EXPECT_EQ(result.last_shipment_date, std::nullopt);
  EXPECT_EQ(result.last_status_update, std::nullopt);
  EXPECT_EQ(result.primary_status, std::nullopt);
  EXPECT_TRUE(result.notes.empty());
  EXPECT_EQ(result.package_count, 0u);
  EXPECT_EQ(result.item_count, 0u);
  EXPECT_EQ(result.display_name, "TestUser");
}

// One row of the table. `status` is the expected value of both `last_status_update` and
// `primary_status`.
struct PrimaryCase {
  const char* label;
  Text p1_status;
  Text p2_status;
  Names last_received_items;  // p1 holds "One", p2 holds "Two"
  Text status;
  Text last_shipment_date;
};

// GoogleTest finds this by argument type and prints the label in failure messages.
void PrintTo(const PrimaryCase& primary, std::ostream* out) {
  *out << primary.label;
}

class PrimaryPackage : public Snapshot, public ::testing::WithParamInterface<PrimaryCase> {};

// In "SecondHasStatus" p1 has no status and p2 is "In Transit", so p2 is described: items {"Two"}
// and `last_shipment_date` "p2". The choice leaves `all_item_names` and the package count alone,
// which take in both packages.
TEST_P(PrimaryPackage, DescribesTheFirstPackageWithAStatusElseTheFirst) {
  add_package("p1", GetParam().p1_status);
  add_package("p2", GetParam().p2_status);
  add_item("i1", "p1", "One");
  add_item("i2", "p2", "Two");
  RecipientSnapshot result = snapshot();
  EXPECT_EQ(result.last_received_items, GetParam().last_received_items);
  EXPECT_EQ(result.last_status_update, GetParam().status);
  EXPECT_EQ(result.primary_status, GetParam().status);
  EXPECT_EQ(result.last_shipment_date, GetParam().last_shipment_date);
  EXPECT_THAT(result.all_item_names, ElementsAre("One", "Two"));
  EXPECT_EQ(result.package_count, 2u);
}

// "NoneHasStatus" falls back to p1 for the items only; status and `last_shipment_date` stay
// absent. The labels become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrimaryPackage,
    ::testing::Values(
        PrimaryCase{"FirstHasStatus", "Delivered", std::nullopt, {"One"}, "Delivered", "p1"},
        PrimaryCase{"SecondHasStatus", std::nullopt, "In Transit", {"Two"}, "In Transit", "p2"},
        PrimaryCase{"BothHaveStatus", "Shipped", "Delivered", {"One"}, "Shipped", "p1"},
        PrimaryCase{
            "NoneHasStatus", std::nullopt, std::nullopt, {"One"}, std::nullopt, std::nullopt}),
    [](const auto& test_info) { return std::string(test_info.param.label); });

TEST_F(Snapshot, SinglePackageWithoutStatusStillGivesItsItems) {
  add_package("p1", std::nullopt);
  add_item("i1", "p1", "Only Item");
  RecipientSnapshot result = snapshot();
  EXPECT_EQ(result.last_received_items, Names{"Only Item"});
  EXPECT_EQ(result.last_shipment_date, std::nullopt);
  EXPECT_EQ(result.last_status_update, std::nullopt);
  EXPECT_EQ(result.primary_status, std::nullopt);
}

// Of four items one remains: i2 is deactivated, i3 lies in a package of "r2", and the package of
// i4 is not stored. The counts follow the same rule as the lists.
TEST_F(Snapshot, LeavesOutInactiveItemsAndItemsOfOtherPackages) {
  ASSERT_EQ(repository.upsert_recipient(Recipient::from_id("r2"), 0), 1);
  add_package("p1", "Delivered");
  add_package("q1", "Delivered", std::nullopt, "r2");
  add_item("i1", "p1", "Kept");
  add_item("i2", "p1", "Removed");
  add_item("i3", "q1", "Someone else's");
  add_item("i4", "ghost", "In no package");
  ASSERT_TRUE(repository.deactivate_item("i2"));

  RecipientSnapshot result = snapshot();
  EXPECT_EQ(result.all_item_names, Names{"Kept"});
  EXPECT_EQ(result.product_names, Names{"Kept"});
  EXPECT_EQ(result.last_received_items, Names{"Kept"});
  EXPECT_EQ(result.item_count, 1u);
  EXPECT_EQ(result.package_count, 1u);
}

// Items are told apart by id, so two with the same name give two entries.
TEST_F(Snapshot, DuplicateNamesStay) {
  add_package("p1", std::nullopt);
  add_item("i1", "p1", "Cable");
  add_item("i2", "p1", "Cable");
  EXPECT_EQ(snapshot().all_item_names, (Names{"Cable", "Cable"}));
}

struct FlagCase {
  Names flags;
  bool is_stale;
  bool has_flags;
};

void PrintTo(const FlagCase& flags, std::ostream* out) {
  *out << ::testing::PrintToString(flags.flags);
}

class Flags : public Snapshot, public ::testing::WithParamInterface<FlagCase> {};

// A separate recipient is used because "r1" is already at version 1 and a second write with
// expected version 0 would be refused.
TEST_P(Flags, StaleMarkerMatchesExactly) {
  Recipient recipient = Recipient::from_id("r-flags");
  recipient.flags = GetParam().flags;
  ASSERT_EQ(repository.upsert_recipient(recipient, 0), 1);
  RecipientSnapshot result = snapshot("r-flags");
  EXPECT_EQ(result.is_stale, GetParam().is_stale);
  EXPECT_EQ(result.has_flags, GetParam().has_flags);
  EXPECT_EQ(result.flags, GetParam().flags);
}

// Another case or a trailing space still counts as having flags but not as stale. The marker may
// stand anywhere in the list, as in {"vip", "stale"}.
INSTANTIATE_TEST_SUITE_P(
    Cases, Flags,
    ::testing::Values(FlagCase{{}, false, false}, FlagCase{{"stale"}, true, true},
                      FlagCase{{"Stale"}, false, true}, FlagCase{{"STALE"}, false, true},
                      FlagCase{{"stale "}, false, true}, FlagCase{{"vip", "stale"}, true, true}));

// p1 is the package described, since it has the status, yet the note is taken from p2: the search
// for notes is not tied to that choice.
TEST_F(Snapshot, NoteComesFromAnyPackageThatHasOne) {
  add_package("p1", "Delivered");
  add_package("p2", std::nullopt, "Left at the door");
  EXPECT_EQ(snapshot().notes, (std::vector<NoteRow>{{"", "Left at the door", std::nullopt}}));
}

// Calls the function directly, since the `snapshot` helper would report the missing recipient as a
// failure.
TEST_F(Snapshot, UnknownRecipientIsNotFound) {
  auto result = recipient_snapshot(repository, "nobody");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (ApiError{ApiErrorKind::NotFound, "recipient nobody not found"}));
}

// Emptying the first snapshot's list must not show in the second, and version 1 shows that taking
// snapshots wrote nothing to the package.
TEST_F(Snapshot, IsACopyThatLeavesTheRepositoryAsItWas) {
  add_package("p1", "Delivered", "note");
  add_item("i1", "p1", "Item");
  RecipientSnapshot first = snapshot();
  first.all_item_names.clear();
  EXPECT_EQ(snapshot().all_item_names, Names{"Item"});
  EXPECT_EQ(repository.get_package("p1")->version, 1);
}

}  // namespace
}  // namespace service::api::recipients
