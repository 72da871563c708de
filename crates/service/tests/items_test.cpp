/*
 * Tests adding, renaming, removing and searching items and saving package notes, against a
 * repository that the fixture creates anew for each test. SetUp stores one package; the tests then
 * call the operations and read the records back from the repository to check fields and version
 * numbers. The search cases run as a parameterised suite that adds its own names on top of that
 * fixture. The last test needs no repository and checks only how an ApiError prints.
 */
#include "service/api/items.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/error_messages.hpp"

namespace service::api::items {
namespace {

using db::repository::CatalogItem;
using db::repository::Package;
using db::repository::RecipientRepository;
using db::repository::VersionConflict;
using ::testing::UnorderedElementsAreArray;

// Package "pkg-1" of recipient "r-1", written with expected version 0.
class Items : public ::testing::Test {
 protected:
  void SetUp() override {
    // The write returns the new version, 1, from which the package version in the note test counts
    // on. A failure here is fatal, so GoogleTest skips the test body.
    ASSERT_EQ(repository.upsert_package(Package{.package_id = "pkg-1", .recipient_id = "r-1"}, 0),
              1);
  }

  // Uses EXPECT because ASSERT macros return without a value and so cannot stand in a function
  // that returns a string. If adding fails, the test is marked failed and goes on with an empty
  // id.
  std::string add(std::string_view name) {
    auto id = add_item(repository, "pkg-1", name, std::nullopt, std::nullopt);
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  // Returns the names in the order the search gives them, so a test expecting several matches
  // should compare without regard to order.
  std::vector<std::string> names_found(std::string_view query) const {
    std::vector<std::string> names;
    for (const CatalogItemView& view : search_item_catalog(repository, query)) {
      names.push_back(view.display_name);
    }
    return names;
  }

  RecipientRepository repository;
};

TEST_F(Items, VersionGrowsWithRenamesButNotWithRemoval) {
  std::string id = add("Original");
  EXPECT_EQ(repository.get_item(id)->version, 1);
  ASSERT_TRUE(rename_item(repository, id, "Renamed").has_value());
  EXPECT_EQ(repository.get_item(id)->version, 2);
  ASSERT_TRUE(remove_item(repository, id).has_value());
  EXPECT_EQ(repository.get_item(id)->version, 2);
  ASSERT_TRUE(remove_item(repository, id).has_value());  // removing twice is fine
  EXPECT_EQ(repository.get_item(id)->version, 2);
}

TEST_F(Items, RemovedItemsAreStillFoundAndCanBeRenamed) {
  std::string id = add("Old Name");
  // Removal clears is_active but keeps the record, which is why the search below still returns it.
  ASSERT_TRUE(remove_item(repository, id).has_value());
  EXPECT_THAT(names_found("old"), ::testing::ElementsAre("Old Name"));

  ASSERT_TRUE(rename_item(repository, id, "New Name").has_value());
  CatalogItem item = *repository.get_item(id);
  EXPECT_EQ(item.display_name, "New Name");
  EXPECT_FALSE(item.is_active);  // a rename does not bring it back
  // Adding gives version 1 and the rename makes it 2; the removal in between adds nothing.
  EXPECT_EQ(item.version, 2);
  EXPECT_THAT(names_found("new"), ::testing::ElementsAre("New Name"));
}

TEST_F(Items, AddedItemKeepsEverythingItWasGiven) {
  // Neither an unknown package id nor an empty name is rejected: the item is stored with both as
  // given.
  auto id = add_item(repository, "no-such-package", "", "https://img.example.com/a.png",
                     "gid://shopify/Product/7");
  ASSERT_TRUE(id.has_value());
  CatalogItem item = *repository.get_item(*id);
  // Comparing the whole struct also covers what the caller did not pass: the item starts active
  // and at version 1.
  EXPECT_EQ(item, (CatalogItem{.item_id = *id,
                               .package_id = "no-such-package",
                               .display_name = "",
                               .ownership_mode = db::repository::ShopifyLinked{"gid://shopify/"
                                                                               "Product/7"},
                               .image_url = "https://img.example.com/a.png",
                               .is_active = true,
                               .version = 1}));
  // An empty query matches even an empty name.
  EXPECT_EQ(search_item_catalog(repository, ""),
            (std::vector<CatalogItemView>{
                {*id, "", "https://img.example.com/a.png", "gid://shopify/Product/7"}}));
}

TEST_F(Items, ItemIdsAreDistinctLowercaseVersion4Uuids) {
  constexpr int kDraws = 2000;
  std::set<std::string> seen;
  for (int i = 0; i < kDraws; ++i) {
    std::string id = add("Item");
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t pos = 0; pos < id.size(); ++pos) {
      // The groups of 8-4-4-4-12 digits put the hyphens at these four positions, which makes 32
      // digits and 36 characters.
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        ASSERT_EQ(id[pos], '-') << id;
      } else {
        ASSERT_TRUE((id[pos] >= '0' && id[pos] <= '9') || (id[pos] >= 'a' && id[pos] <= 'f')) << id;
      }
    }
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
    // the variant bits 10 leave only 8, 9, a or b.
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_THAT(std::string("89ab"), ::testing::HasSubstr(std::string(1, id[19]))) << id;
    seen.insert(std::move(id));
  }
  // The set drops duplicates, so a single repeated id would leave fewer than 2000 entries.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDraws));
  EXPECT_EQ(repository.load_all_items().size(), static_cast<std::size_t>(kDraws));
}

struct SearchCase {
  const char* query;
  std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SearchCase. It makes a failing case show its query instead of raw bytes.
void PrintTo(const SearchCase& search, std::ostream* out) {
  *out << '"' << search.query << '"';
}

// Names in several scripts; the search compares both sides in full Unicode lower case.
class Search : public Items, public ::testing::WithParamInterface<SearchCase> {
 protected:
  void SetUp() override {
    // This override replaces the fixture's SetUp, so the package is stored only because of this
    // explicit call.
    Items::SetUp();
    for (const char* name : {"Alpha Widget", "Beta Gadget", "Gamma Widget Plus", "ΟΔΟΣ Map",
                             "İstanbul Kit", "Straße Set", "МОСКВА Box", "ΣΟΦΙΑ"}) {
      add(name);
    }
    // A removed item among the names makes the cases prove that search ignores is_active. A name
    // added to this setup must also join the expected list of the empty query and of any other
    // query it contains.
    std::string removed = add("Retired widget");
    ASSERT_TRUE(remove_item(repository, removed).has_value());
  }
};

TEST_P(Search, FindsNamesContainingTheQueryInAnyLetterCase) {
  // Order is free, but a missing, extra or repeated name fails the case.
  EXPECT_THAT(names_found(GetParam().query), UnorderedElementsAreArray(GetParam().expected));
}

// A query may match anywhere in a name and span a space: "wIdGeT pLuS" lowers to "widget plus",
// which lies inside "gamma widget plus". The empty query returns all nine names, the removed one
// included.
INSTANTIATE_TEST_SUITE_P(
    Queries, Search,
    ::testing::Values(
        SearchCase{"widget", {"Alpha Widget", "Gamma Widget Plus", "Retired widget"}},
        SearchCase{"WIDGET", {"Alpha Widget", "Gamma Widget Plus", "Retired widget"}},
        SearchCase{"wIdGeT pLuS", {"Gamma Widget Plus"}},
        SearchCase{"",
                   {"Alpha Widget", "Beta Gadget", "Gamma Widget Plus", "ΟΔΟΣ Map", "İstanbul Kit",
                    "Straße Set", "МОСКВА Box", "ΣΟΦΙΑ", "Retired widget"}},
        SearchCase{"no such thing", {}},
        // A capital sigma ending a word lowers to final ς, elsewhere to σ, on both sides.
        SearchCase{"οδος", {"ΟΔΟΣ Map"}}, SearchCase{"ΟΔΟΣ", {"ΟΔΟΣ Map"}},
        SearchCase{"Οδος map", {"ΟΔΟΣ Map"}}, SearchCase{"σοφια", {"ΣΟΦΙΑ"}},
        SearchCase{"Σοφ", {"ΣΟΦΙΑ"}},
        SearchCase{"οδοσ", {}},  // medial σ is another letter than final ς
        // İ lowers to i + U+0307, so the dotless query does not match it.
        SearchCase{"İSTANBUL", {"İstanbul Kit"}}, SearchCase{"i\xcc\x87stanbul", {"İstanbul Kit"}},
        SearchCase{"istanbul", {}}, SearchCase{"stanbul kit", {"İstanbul Kit"}},
        // Lower-casing keeps ß; it is not case folding.
        SearchCase{"STRAßE", {"Straße Set"}}, SearchCase{"ß", {"Straße Set"}},
        SearchCase{"strasse", {}}, SearchCase{"москва", {"МОСКВА Box"}},
        SearchCase{"МоСкВа BOX", {"МОСКВА Box"}}));

TEST_F(Items, NotFoundNamesTheMissingRecordAndChangesNothing) {
  std::string id = add("Present");
  // Comparing this full snapshot later catches both a changed item and a stray new one.
  const auto before = repository.load_all_items();

  EXPECT_EQ(rename_item(repository, "no-such-item", "x").error(),
            (ApiError{ApiErrorKind::NotFound, "item no-such-item not found"}));
  EXPECT_EQ(remove_item(repository, "no-such-item").error(),
            (ApiError{ApiErrorKind::NotFound, "item no-such-item not found"}));
  EXPECT_EQ(save_package_note(repository, "no-pkg", "note").error(),
            (ApiError{ApiErrorKind::NotFound, "package no-pkg not found"}));

  EXPECT_EQ(repository.load_all_items(), before);
  EXPECT_EQ(repository.get_package("pkg-1")->latest_note, std::nullopt);
  // A note for an unknown package must not create that package.
  EXPECT_EQ(repository.get_package("no-pkg"), std::nullopt);
}

TEST_F(Items, SavedNoteReplacesTheLatestNoteAndBumpsTheVersion) {
  ASSERT_TRUE(save_package_note(repository, "pkg-1", "first").has_value());
  ASSERT_TRUE(save_package_note(repository, "pkg-1", "second").has_value());
  Package package = *repository.get_package("pkg-1");
  EXPECT_EQ(package.latest_note, "second");
  // SetUp left the package at version 1, and each of the two saves adds one.
  EXPECT_EQ(package.version, 3);
  EXPECT_EQ(package.recipient_id, "r-1");
}

// The operations read and write within one exclusive call, so their Conflict arises only when
// a copy goes stale between read and write: shown here with a copy kept across a rename.
TEST_F(Items, StaleCopyIsRefusedAndConflictNamesBothVersions) {
  std::string id = add("Original");
  // This is a copy, so it stays at version 1 while the rename takes the stored item to 2.
  CatalogItem stale = *repository.get_item(id);
  ASSERT_TRUE(rename_item(repository, id, "Renamed").has_value());

  stale.display_name = "Lost update";
  // The write passes the version it last saw, 1, which no longer equals the stored 2, so it is
  // refused and the renamed item stays.
  auto refused = repository.upsert_item(stale, stale.version);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (VersionConflict{.expected = 1, .actual = 2}));
  EXPECT_EQ(repository.get_item(id)->display_name, "Renamed");

  EXPECT_EQ(
      detail::conflict_error("item", id, refused.error()),
      (ApiError{ApiErrorKind::Conflict, "item " + id + " version conflict: expected 1 got 2"}));
  // Invented versions show that the record kind comes from the argument and that a negative number
  // keeps its sign.
  EXPECT_EQ(detail::conflict_error("package", "pkg-1", VersionConflict{-3, 12}).message,
            "package pkg-1 version conflict: expected -3 got 12");
}

TEST(ApiErrorText, IsTheKindAndTheQuotedMessage) {
  // Quotes inside the message are printed with a backslash before them, and an empty message still
  // gets its pair of quotes.
  const std::pair<ApiError, const char*> cases[] = {
      {{ApiErrorKind::NotFound, "item x not found"}, "NotFound(\"item x not found\")"},
      {{ApiErrorKind::Conflict, "say \"hi\""}, "Conflict(\"say \\\"hi\\\"\")"},
      {{ApiErrorKind::Unavailable, ""}, "Unavailable(\"\")"},
  };
  for (const auto& [error, text] : cases) {
    std::ostringstream out;
    out << error;
    EXPECT_EQ(out.str(), text);
  }
}

}  // namespace
}  // namespace service::api::items
