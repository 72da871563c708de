/*
 * Checks the repository's versioned writes, the deactivation of items, and the bundle that joins a
 * recipient with its packages and their active items. A write passes the version the caller
 * expects and gets back either the new version or a `VersionConflict`, in which case the stored
 * record stays as it was. Typed tests put recipients, packages and items through the same write
 * rules by way of small traits types. The bundle tests then check filtering and order, and that
 * moves, removals and copies of the repository keep the joins right. The rest covers the records'
 * equality and text, and use from several threads.
 */
#include "service/db/repository.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/repository_write.hpp"

namespace service::db::repository {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
// Serves both as an arbitrary expected version and as the limit beyond which a version cannot
// grow.
constexpr std::int64_t kMaxVersion = std::numeric_limits<std::int64_t>::max();

// Goes through the type's stream operator, so the tests can compare the exact diagnostic text.
template <class T>
std::string debug_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The three versioned collections behave alike; each traits type writes and reads one of them
// and makes a record whose content can be told apart.
struct RecipientTraits {
  // The content goes into `name`; everything else stays as `from_id` leaves it.
  static Recipient make(std::string id, std::string content) {
    Recipient recipient = Recipient::from_id(std::move(id));
    recipient.name = std::move(content);
    return recipient;
  }
  // The result is passed on unchanged, so a test can compare it with a version number or look at
  // the conflict.
  static auto write(RecipientRepository& repository, Recipient record, std::int64_t expected) {
    return repository.upsert_recipient(std::move(record), expected);
  }
  // Reads the recipient by way of its bundle and drops the packages and items. An unknown id gives
  // no value, as it does for the other two traits.
  static std::optional<Recipient> read(const RecipientRepository& repository,
                                       const std::string& id) {
    auto bundle = repository.load_recipient_bundle(id);
    if (!bundle) return std::nullopt;
    return bundle->recipient;
  }
};

struct PackageTraits {
  // The content goes into `status`. The typed tests never store "r1" for packages, and the writes
  // are accepted all the same.
  static Package make(std::string id, std::string content) {
    return Package{.package_id = std::move(id), .recipient_id = "r1", .status = content};
  }
  static auto write(RecipientRepository& repository, Package record, std::int64_t expected) {
    return repository.upsert_package(std::move(record), expected);
  }
  static std::optional<Package> read(const RecipientRepository& repository, const std::string& id) {
    return repository.get_package(id);
  }
};

struct ItemTraits {
  // The content goes into `display_name`. Package "p1" is likewise not stored in the typed tests.
  static CatalogItem make(std::string id, std::string content) {
    return CatalogItem{
        .item_id = std::move(id), .package_id = "p1", .display_name = std::move(content)};
  }
  static auto write(RecipientRepository& repository, CatalogItem record, std::int64_t expected) {
    return repository.upsert_item(std::move(record), expected);
  }
  static std::optional<CatalogItem> read(const RecipientRepository& repository,
                                         const std::string& id) {
    return repository.get_item(id);
  }
};

// Each test of each collection gets a new repository. The tests reach it through `this->` because
// the base class depends on the type parameter.
template <class Traits>
class VersionedWrite : public ::testing::Test {
 protected:
  RecipientRepository repository;
};

using AllCollections = ::testing::Types<RecipientTraits, PackageTraits, ItemTraits>;
TYPED_TEST_SUITE(VersionedWrite, AllCollections);

// As long as no record has the id, there is nothing to compare the expected version with, so
// negative and extreme values are accepted too.
TYPED_TEST(VersionedWrite, FirstWriteCreatesVersionOneWhateverTheVersionsPassed) {
  const std::int64_t expected_versions[] = {0, 5, -1, kMaxVersion,
                                            std::numeric_limits<std::int64_t>::min()};
  int n = 0;
  for (std::int64_t expected : expected_versions) {
    // A new id for each value keeps every write a first write; with one id, the second pass would
    // meet a stored version 1.
    std::string id = "id-" + std::to_string(n++);
    auto record = TypeParam::make(id, "first");
    record.version = 42;  // never trusted
    EXPECT_EQ(TypeParam::write(this->repository, record, expected), 1) << expected;
    auto stored = TypeParam::read(this->repository, id);
    ASSERT_TRUE(stored.has_value());
    // The write worked on a copy, so `record` still says 42. With 1 in its place the whole record
    // can be compared, which shows that the version was the only thing changed.
    record.version = 1;
    EXPECT_EQ(*stored, record);
  }
}

// The stored version runs 1, 2, then stays 2 through the refused write, then goes to 3. A writer
// still holding version 1 after the second write is thus turned away, and can go on once it passes
// 2.
TYPED_TEST(VersionedWrite, AcceptedWriteBumpsVersionAndStaleWriteIsRefused) {
  ASSERT_EQ(TypeParam::write(this->repository, TypeParam::make("k", "first"), 0), 1);
  auto copy = *TypeParam::read(this->repository, "k");
  auto stale = copy;

  // A newly made record does not carry the version read out above; the expected version passed
  // beside it is what counts.
  copy = TypeParam::make("k", "second");
  EXPECT_EQ(TypeParam::write(this->repository, copy, 1), 2);
  EXPECT_EQ(TypeParam::read(this->repository, "k")->version, 2);

  stale = TypeParam::make("k", "stale");
  auto refused = TypeParam::write(this->repository, stale, 1);
  // This must come before the next line, as there is a conflict to read only when the write was
  // refused.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (VersionConflict{.expected = 1, .actual = 2}));

  // The refused write must leave content and version alone: "second" at version 2, not "stale".
  auto kept = TypeParam::make("k", "second");
  kept.version = 2;
  EXPECT_EQ(*TypeParam::read(this->repository, "k"), kept);
  EXPECT_EQ(TypeParam::write(this->repository, TypeParam::make("k", "third"), 2), 3);
}

// Replacing the copy as a whole must not reach the stored record, which is read again and compared
// in full.
TYPED_TEST(VersionedWrite, RecordsReadOutAreCopies) {
  ASSERT_EQ(TypeParam::write(this->repository, TypeParam::make("k", "stored"), 0), 1);
  auto copy = *TypeParam::read(this->repository, "k");
  auto changed = TypeParam::make("k", "changed only in the copy");
  copy = changed;
  auto expected = TypeParam::make("k", "stored");
  expected.version = 1;
  EXPECT_EQ(*TypeParam::read(this->repository, "k"), expected);
}

// Together with `std::equal_to<>` this lets the map be searched by a `std::string_view` without
// building a string. The lookup works because the standard gives equal hashes to a string and a
// view of the same text.
struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// The guard cannot be reached through the repository in any test's lifetime (it takes 2^63
// writes), so it is shown on the shared write over a map that already holds the largest version.
TEST(VersionOverflow, WriteAtLargestVersionThrowsAndChangesNothing) {
  // Keys are package ids, as `versioned_write` is told below by the pointer to `package_id`.
  std::unordered_map<std::string, Package, TransparentHash, std::equal_to<>> map;
  Package stored{.package_id = "p1", .recipient_id = "r1", .status = "Delivered"};
  stored.version = kMaxVersion;
  map.emplace("p1", stored);

  // Differs from the stored package in recipient and status, so even a partly applied write would
  // show in the comparison afterwards.
  Package update{.package_id = "p1", .recipient_id = "r2", .status = "Lost"};
  // The expected version equals the stored one, so the write gets past the conflict check and only
  // the overflow guard can stop it. The cast marks the result as dropped on purpose.
  EXPECT_THROW(
      static_cast<void>(detail::versioned_write(map, update, &Package::package_id, kMaxVersion)),
      std::overflow_error);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("p1"), stored);

  // One below the limit still grows, to the limit itself.
  map.at("p1").version = kMaxVersion - 1;
  // The expected version again matches, and adding 1 lands exactly on the largest value, which is
  // still valid.
  EXPECT_EQ(detail::versioned_write(map, update, &Package::package_id, kMaxVersion - 1),
            kMaxVersion);
}

// Two writes bring the item to version 2 first, so a version that was bumped or reset by the
// deactivation would show as 3 or 1.
TEST(DeactivateItem, ClearsTheFlagInPlaceWithoutANewVersion) {
  RecipientRepository repository;
  ASSERT_EQ(repository.upsert_item(ItemTraits::make("i1", "Widget"), 0), 1);
  ASSERT_EQ(repository.upsert_item(*repository.get_item("i1"), 1), 2);

  EXPECT_TRUE(repository.deactivate_item("i1"));
  // The second call returns true as well: the result says that the item exists, not that its flag
  // changed.
  EXPECT_TRUE(repository.deactivate_item("i1"));
  CatalogItem item = *repository.get_item("i1");
  EXPECT_FALSE(item.is_active);
  EXPECT_EQ(item.version, 2);
  EXPECT_EQ(item.display_name, "Widget");

  // An unknown id gives false, and the call must not create an item under it.
  EXPECT_FALSE(repository.deactivate_item("unknown"));
  EXPECT_FALSE(repository.get_item("unknown").has_value());
}

// Deactivated items are listed here, unlike in a bundle, so "Removed" is expected. The matchers
// ignore order because these lists are checked for content only.
TEST(LoadAll, ListsEveryItemAndEveryRecipientId) {
  RecipientRepository repository;
  EXPECT_TRUE(repository.load_all_items().empty());
  EXPECT_TRUE(repository.load_all_recipient_ids().empty());
  for (const char* id : {"r1", "r2", "r3"}) {
    ASSERT_EQ(repository.upsert_recipient(Recipient::from_id(id), 0), 1);
  }
  ASSERT_EQ(repository.upsert_item(ItemTraits::make("i1", "Kept"), 0), 1);
  ASSERT_EQ(repository.upsert_item(ItemTraits::make("i2", "Removed"), 0), 1);
  ASSERT_TRUE(repository.deactivate_item("i2"));

  EXPECT_THAT(repository.load_all_recipient_ids(), UnorderedElementsAre("r1", "r2", "r3"));
  std::vector<std::string> names;
  for (const CatalogItem& item : repository.load_all_items()) names.push_back(item.display_name);
  EXPECT_THAT(names, UnorderedElementsAre("Kept", "Removed"));
}

// Recipient r1 with packages p1 and p2, recipient r2 with package q1, and items of every kind the
// bundle must sort out, written in an order that is not the sorted one.
class Bundle : public ::testing::Test {
 protected:
  // For r1 only i1, i2 and i3 should remain: i4 is deactivated, i5 lies in r2's package q1, and i6
  // names a package that is not stored. "r-empty" exists but owns no package.
  void SetUp() override {
    for (const char* id : {"r2", "r1", "r-empty"}) {
      ASSERT_EQ(repository.upsert_recipient(Recipient::from_id(id), 0), 1);
    }
    for (auto [package_id, recipient_id] :
         {std::pair{"p2", "r1"}, std::pair{"q1", "r2"}, std::pair{"p1", "r1"}}) {
      ASSERT_EQ(repository.upsert_package(
                    Package{.package_id = package_id, .recipient_id = recipient_id}, 0),
                1);
    }
    add_item("i3", "p2", "In p2");
    add_item("i1", "p1", "In p1");
    add_item("i4", "p1", "Removed from p1");
    add_item("i5", "q1", "In another recipient's package");
    add_item("i6", "ghost", "In a package nobody stored");
    add_item("i2", "p1", "Also in p1");
    ASSERT_TRUE(repository.deactivate_item("i4"));
  }

  // Each id can be added once, since expected version 0 does not match a stored record. A failure
  // ends this helper only; the caller runs on.
  void add_item(std::string id, std::string package_id, std::string name) {
    ASSERT_EQ(repository.upsert_item(CatalogItem{.item_id = std::move(id),
                                                 .package_id = std::move(package_id),
                                                 .display_name = std::move(name)},
                                     0),
              1);
  }

  RecipientRepository repository;
};

// Both lists are compared in order. p2 and i3 were written before p1 and i1, so lists in order of
// writing would fail.
TEST_F(Bundle, HoldsTheRecipientsPackagesAndTheirActiveItemsSortedById) {
  RecipientBundle bundle = *repository.load_recipient_bundle("r1");
  Recipient expected_recipient = Recipient::from_id("r1");
  expected_recipient.version = 1;
  EXPECT_EQ(bundle.recipient, expected_recipient);

  std::vector<std::string> package_ids, item_ids;
  for (const Package& package : bundle.packages) package_ids.push_back(package.package_id);
  for (const CatalogItem& item : bundle.items) item_ids.push_back(item.item_id);
  EXPECT_THAT(package_ids, ElementsAre("p1", "p2"));
  EXPECT_THAT(item_ids, ElementsAre("i1", "i2", "i3"));
}

// The two cases must stay apart: an unknown recipient gives no bundle, a known one without
// packages gives a bundle with empty lists.
TEST_F(Bundle, IsAbsentForAnUnknownRecipientAndEmptyForOneWithoutPackages) {
  EXPECT_FALSE(repository.load_recipient_bundle("nobody").has_value());
  RecipientBundle empty = *repository.load_recipient_bundle("r-empty");
  EXPECT_TRUE(empty.packages.empty());
  EXPECT_TRUE(empty.items.empty());
}

TEST_F(Bundle, IsTheSameForTheSameContentWhateverTheMapsKeys) {
  // A second repository with its own random keys, filled in another order.
  RecipientRepository other;
  // Only what r1's bundle holds is copied over. Each record is a first write here and so gets
  // version 1, the version it has in the fixture's repository, which the full comparison needs.
  ASSERT_EQ(other.upsert_recipient(Recipient::from_id("r1"), 0), 1);
  for (const char* package_id : {"p1", "p2"}) {
    ASSERT_EQ(other.upsert_package(*repository.get_package(package_id), 0), 1);
  }
  for (const char* item_id : {"i1", "i2", "i3"}) {
    ASSERT_EQ(other.upsert_item(*repository.get_item(item_id), 0), 1);
  }
  EXPECT_EQ(other.load_recipient_bundle("r1"), repository.load_recipient_bundle("r1"));
}

// Sorting by id makes p1 and i1 the first entries, so these are the stored records to look at
// after the change.
TEST_F(Bundle, IsACopy) {
  RecipientBundle bundle = *repository.load_recipient_bundle("r1");
  bundle.packages[0].latest_note = "changed in the copy";
  bundle.items[0].display_name = "changed in the copy";
  EXPECT_EQ(repository.get_package("p1")->latest_note, std::nullopt);
  EXPECT_EQ(repository.get_item("i1")->display_name, "In p1");
}

// The bundle finds a recipient's packages and a package's active items through indexes that every
// write keeps in step. Recipients r1, r2 and r3; packages p1 and p2 of r1 and q1 of r2; items i1
// and i2 in p1, i3 in p2, i4 in q1 and i5 in "later", a package not written yet. Each step below
// changes what the bundles hold, and after each the bundles must list what the records say.
class BundleIndex : public ::testing::Test {
 protected:
  // Writing i5 before its package "later" is accepted, and leaves it outside every bundle until
  // that package is stored.
  void SetUp() override {
    for (const char* id : {"r1", "r2", "r3"}) {
      ASSERT_EQ(repository.upsert_recipient(Recipient::from_id(id), 0), 1);
    }
    for (auto [package_id, recipient_id] :
         {std::pair{"p1", "r1"}, std::pair{"p2", "r1"}, std::pair{"q1", "r2"}}) {
      ASSERT_EQ(repository.upsert_package(
                    Package{.package_id = package_id, .recipient_id = recipient_id}, 0),
                1);
    }
    for (auto [item_id, package_id] :
         {std::pair{"i1", "p1"}, std::pair{"i2", "p1"}, std::pair{"i3", "p2"},
          std::pair{"i4", "q1"}, std::pair{"i5", "later"}}) {
      ASSERT_EQ(
          repository.upsert_item(
              CatalogItem{.item_id = item_id, .package_id = package_id, .display_name = "item"}, 0),
          1);
    }
  }

  // Writes the stored package back under another recipient.
  static void move_package(RecipientRepository& repository, const char* id, const char* recipient) {
    // Starting from the stored record keeps its other fields and gives the version that makes the
    // write go through. The repository is a parameter so that copies and moved repositories can be
    // changed too.
    Package package = *repository.get_package(id);
    package.recipient_id = recipient;
    ASSERT_TRUE(repository.upsert_package(package, package.version).has_value());
  }

  // Writes the stored item back in another package, keeping its active flag.
  static void move_item(RecipientRepository& repository, const char* id, const char* package_id) {
    // The flag comes along with the record read here, so moving a deactivated item does not make
    // it active again.
    CatalogItem item = *repository.get_item(id);
    item.package_id = package_id;
    ASSERT_TRUE(repository.upsert_item(item, item.version).has_value());
  }

  RecipientRepository repository;
};

// A bundle reduced to its ids, in the bundle's order. Equality compares that order too, so a
// wrongly sorted bundle fails.
struct Ids {
  std::vector<std::string> packages;
  std::vector<std::string> items;
  bool operator==(const Ids&) const = default;
};

void PrintTo(const Ids& ids, std::ostream* out) {
  *out << ::testing::PrintToString(ids.packages) << " " << ::testing::PrintToString(ids.items);
}

// The steps run one after another on the same repository, so each expectation builds on all the
// writes before it.
struct IndexStep {
  const char* label;
  std::function<void(RecipientRepository&)> write;
  Ids r1, r2, r3;  // what each bundle holds after the write
};

// After each write all three bundles are checked, not only the one meant to change. An entry left
// behind under the old owner is therefore found as surely as one missing under the new owner.
TEST_F(BundleIndex, FollowsEveryWriteAndDeactivation) {
  // The bundle is dereferenced unchecked, which holds because `SetUp` stores r1, r2 and r3 and no
  // step removes a recipient.
  auto bundle_ids = [this](const char* recipient_id) {
    RecipientBundle bundle = *repository.load_recipient_bundle(recipient_id);
    Ids ids;
    for (const Package& package : bundle.packages) ids.packages.push_back(package.package_id);
    for (const CatalogItem& item : bundle.items) ids.items.push_back(item.item_id);
    return ids;
  };
  // Adding or reordering a step changes what the later ones must expect. For example, i3 reaches
  // r2 in the second step only because its package p2 moves; the item itself is not written.
  const IndexStep steps[] = {
      {"as written",
       [](RecipientRepository&) {},
       {{"p1", "p2"}, {"i1", "i2", "i3"}},
       {{"q1"}, {"i4"}},
       {}},
      {"a package moves to another recipient",
       [](RecipientRepository& r) { move_package(r, "p2", "r2"); },
       {{"p1"}, {"i1", "i2"}},
       {{"p2", "q1"}, {"i3", "i4"}},
       {}},
      {"an item moves to another package",
       [](RecipientRepository& r) { move_item(r, "i1", "q1"); },
       {{"p1"}, {"i2"}},
       {{"p2", "q1"}, {"i1", "i3", "i4"}},
       {}},
      {"an item is removed, twice",
       [](RecipientRepository& r) {
         ASSERT_TRUE(r.deactivate_item("i2"));
         // Repeating the call must succeed without disturbing the entries of other items.
         ASSERT_TRUE(r.deactivate_item("i2"));
       },
       {{"p1"}, {}},
       {{"p2", "q1"}, {"i1", "i3", "i4"}},
       {}},
      {"a removed item is written back active",
       [](RecipientRepository& r) {
         // The item is read with its flag cleared. Deactivation did not raise the version, so the
         // version read still matches, and writing the item back active must list it again.
         CatalogItem item = *r.get_item("i2");
         item.is_active = true;
         ASSERT_TRUE(r.upsert_item(item, item.version).has_value());
       },
       {{"p1"}, {"i2"}},
       {{"p2", "q1"}, {"i1", "i3", "i4"}},
       {}},
      {"a package is written after its item",
       [](RecipientRepository& r) {
         // i5 has named this package since `SetUp`. Storing the package must be enough to bring
         // the item into r3's bundle, with no new write of i5.
         ASSERT_EQ(r.upsert_package(Package{.package_id = "later", .recipient_id = "r3"}, 0), 1);
       },
       {{"p1"}, {"i2"}},
       {{"p2", "q1"}, {"i1", "i3", "i4"}},
       {{"later"}, {"i5"}}},
      {"a removed item moves and stays out",
       [](RecipientRepository& r) {
         // i4 must leave q1 and must not appear under p1, although the move that follows is an
         // accepted write.
         ASSERT_TRUE(r.deactivate_item("i4"));
         move_item(r, "i4", "p1");
       },
       {{"p1"}, {"i2"}},
       {{"p2", "q1"}, {"i1", "i3"}},
       {{"later"}, {"i5"}}},
      {"a refused write moves nothing",
       [](RecipientRepository& r) {
         // Both records are at version 1 here. The package is written expecting 0 and the item
         // expecting 2, so a version too low and one too high are both refused, and neither new
         // owner may show up in a bundle.
         Package stale = *r.get_package("p1");
         stale.recipient_id = "r3";
         ASSERT_FALSE(r.upsert_package(stale, stale.version - 1).has_value());
         CatalogItem item = *r.get_item("i3");
         item.package_id = "later";
         ASSERT_FALSE(r.upsert_item(item, item.version + 1).has_value());
       },
       {{"p1"}, {"i2"}},
       {{"p2", "q1"}, {"i1", "i3"}},
       {{"later"}, {"i5"}}},
      {"a rename keeps the item where it was",
       [](RecipientRepository& r) {
         // An accepted write that keeps the package must neither drop the item nor list it twice.
         CatalogItem item = *r.get_item("i3");
         item.display_name = "renamed";
         ASSERT_TRUE(r.upsert_item(item, item.version).has_value());
       },
       {{"p1"}, {"i2"}},
       {{"p2", "q1"}, {"i1", "i3"}},
       {{"later"}, {"i5"}}},
      {"a recipient's last package leaves",
       [](RecipientRepository& r) { move_package(r, "p1", "r2"); },
       {},
       {{"p1", "p2", "q1"}, {"i1", "i2", "i3"}},
       {{"later"}, {"i5"}}},
  };
  // The trace adds the step's label to each failure, since the same three comparisons run for all
  // steps.
  for (const IndexStep& step : steps) {
    SCOPED_TRACE(step.label);
    step.write(repository);
    EXPECT_EQ(bundle_ids("r1"), step.r1);
    EXPECT_EQ(bundle_ids("r2"), step.r2);
    EXPECT_EQ(bundle_ids("r3"), step.r3);
  }
  // The records themselves come as stored now, not as they were when first indexed.
  RecipientBundle last = *repository.load_recipient_bundle("r2");
  // r2 now holds packages p1, p2, q1 and items i1, i2, i3, so index 0 is p1 and index 2 is i3. p1
  // was rewritten by the last step and i3 by the rename.
  EXPECT_EQ(last.packages[0], *repository.get_package("p1"));
  EXPECT_EQ(last.items[2], *repository.get_item("i3"));
  EXPECT_EQ(last.items[2].display_name, "renamed");
}

// The indexes point at the records of their own repository: a copy's at its copies, which outlive
// the original, and a move's at the records it took over.
TEST_F(BundleIndex, CopiesAndMovesFindTheirOwnRecords) {
  // Held by pointer so that it can be destroyed while its copies live on.
  auto original = std::make_unique<RecipientRepository>(repository);
  // This copy is made by construction and the next by assignment, so both ways are covered.
  RecipientRepository copied(*original);
  RecipientRepository assigned;
  assigned = *original;
  // From here on, an index in a copy that still pointed into the original would refer to destroyed
  // records.
  original.reset();

  // Changes only this copy: p2 goes to r2 and i1 is removed. The other copy must not notice.
  move_package(copied, "p2", "r2");
  ASSERT_TRUE(copied.deactivate_item("i1"));
  RecipientRepository moved = std::move(copied);
  // Writing after the move shows that the indexes taken over can still be updated, not just read.
  move_item(moved, "i2", "q1");

  // The assigned copy must still match the fixture's repository, which none of these writes
  // touched.
  for (const char* id : {"r1", "r2", "r3"}) {
    EXPECT_EQ(assigned.load_recipient_bundle(id), repository.load_recipient_bundle(id)) << id;
  }
  // r1 is left with p1 and no items, as i1 is deactivated and i2 now lies in q1. r2 holds p2 and
  // q1, and from them i2, i3 and i4 in order of id.
  RecipientBundle r1 = *moved.load_recipient_bundle("r1");
  RecipientBundle r2 = *moved.load_recipient_bundle("r2");
  ASSERT_EQ(r1.packages.size(), 1u);
  EXPECT_EQ(r1.packages[0], *moved.get_package("p1"));
  EXPECT_TRUE(r1.items.empty());
  ASSERT_EQ(r2.packages.size(), 2u);
  EXPECT_EQ(r2.packages[0], *moved.get_package("p2"));
  EXPECT_EQ(r2.items, (std::vector<CatalogItem>{*moved.get_item("i2"), *moved.get_item("i3"),
                                                *moved.get_item("i4")}));
}

TEST(Records, RecipientFromIdAloneIsEmptyApartFromItsId) {
  Recipient recipient = Recipient::from_id("r1");
  EXPECT_EQ(recipient.recipient_id, "r1");
  EXPECT_EQ(recipient.name, std::nullopt);
  EXPECT_TRUE(recipient.flags.empty());
  EXPECT_EQ(recipient.tagged_text, TaggedText{});
  EXPECT_FALSE(recipient.tagged_text.flag);
  EXPECT_EQ(recipient.tagged_text.text, std::nullopt);
  EXPECT_EQ(recipient.wrapped_text.text, std::nullopt);
  EXPECT_EQ(recipient.version, 0);

  // Equality looks at the content alone: setting the name makes the two differ, and clearing it
  // makes them equal again.
  Recipient named = recipient;
  named.name = "TestUser";
  EXPECT_NE(named, recipient);
  named.name.reset();
  EXPECT_EQ(named, recipient);
}

// Two modes are equal when they hold the same alternative and, if linked, the same product id. A
// manual mode therefore never equals a linked one.
TEST(Records, OwnershipModesAreEqualByVariantAndProductId) {
  const OwnershipMode manual = ManualOverride{};
  const OwnershipMode linked_99 = ShopifyLinked{"gid://shopify/Product/99"};
  EXPECT_EQ(manual, OwnershipMode(ManualOverride{}));
  EXPECT_EQ(linked_99, OwnershipMode(ShopifyLinked{"gid://shopify/Product/99"}));
  EXPECT_NE(linked_99, OwnershipMode(ShopifyLinked{"gid://shopify/Product/1"}));
  EXPECT_NE(manual, linked_99);
  EXPECT_NE(manual, OwnershipMode(ShopifyLinked{""}));
}

// The texts are compared to the letter: strings come in quotes, a present optional as Some(...),
// an absent one as None and an empty list as []. Any change to the format must be made here too.
TEST(Records, DiagnosticTexts) {
  EXPECT_EQ(debug_text(OwnershipMode(ManualOverride{})), "ManualOverride");
  EXPECT_EQ(debug_text(OwnershipMode(ShopifyLinked{"gid://shopify/Product/1"})),
            "ShopifyLinked { shopify_product_id: \"gid://shopify/Product/1\" }");
  EXPECT_EQ(debug_text(VersionConflict{1, 2}), "VersionConflict { expected: 1, actual: 2 }");
  EXPECT_EQ(debug_text(Package{.package_id = "p1", .recipient_id = "r1", .status = "Delivered"}),
            "Package { package_id: \"p1\", recipient_id: \"r1\", status: Some(\"Delivered\"), "
            "latest_note: None, item_texts: [], version: 0 }");
}

// Covers both an optional text and a list, whose contents could otherwise be shared between the
// two packages.
TEST(Records, CopiesAreDeep) {
  Package package{.package_id = "p1", .recipient_id = "r1", .latest_note = "first"};
  Package copy = package;
  copy.latest_note = "second";
  copy.item_texts.push_back("added to the copy");
  EXPECT_EQ(package.latest_note, "first");
  EXPECT_TRUE(package.item_texts.empty());
}

// Readers may share a repository while no one writes, and each thread may own a repository of its
// own: nothing is shared behind the caller's back (the ThreadSanitizer build runs this).
TEST(RepositoryConcurrency, ReadersShareOneRepositoryAndEachWriterOwnsItsOwn) {
  RecipientRepository shared;
  ASSERT_EQ(shared.upsert_recipient(Recipient::from_id("r1"), 0), 1);
  for (const char* package_id : {"p2", "p1"}) {
    ASSERT_EQ(shared.upsert_package(Package{.package_id = package_id, .recipient_id = "r1"}, 0), 1);
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(shared.upsert_item(ItemTraits::make("i" + std::to_string(i), "item"), 0), 1);
  }
  // Taken before any thread starts, as the value that each reader must keep seeing.
  const RecipientBundle expected = *shared.load_recipient_bundle("r1");

  constexpr int kThreads = 4;
  // One slot per thread, so the threads count without a lock: different elements of a
  // `std::vector<int>` may be written at the same time.
  std::vector<int> mismatches(kThreads, 0);
  {
    // The inner block matters: leaving it destroys the `std::jthread` objects, which joins them,
    // so the counts are complete before they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it. What is captured by
      // reference outlives the threads.
      threads.emplace_back([&, t] {
        RecipientRepository own;
        for (int round = 0; round < 200; ++round) {
          // Reading through a const reference keeps the shared repository to its const methods.
          const RecipientRepository& reader = shared;
          if (reader.load_recipient_bundle("r1") != expected) ++mismatches[t];
          if (reader.load_all_items().size() != 20u) ++mismatches[t];
          // `round` is always the version stored by the pass before: the first write passes 0 and
          // gets 1, the next passes 1 and gets 2, up to version 200.
          if (own.upsert_item(ItemTraits::make("own", "item"), round) != round + 1) {
            ++mismatches[t];
          }
        }
      });
    }
  }
  // Comparing the whole vector shows in a failure which thread saw a mismatch and how often.
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace service::db::repository
