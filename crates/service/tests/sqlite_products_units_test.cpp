/*
 * Writes products and units through the store, reads them back, and checks which columns a write
 * replaces, keeps or clears. The fixture gives each test its own store with the parent rows that
 * units refer to, so a unit can be written without tripping a foreign key. Where the typed reads
 * do not show a column, raw SQL sets or reads it on the same connection. Two parameterised suites
 * reuse that fixture: one merges a second write into an existing unit, the other makes writes that
 * break a foreign key and compares the rows before and after.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sqlite_test_support.hpp"

namespace service::db::sqlite {
namespace {

using testing::exec;
using testing::query_int;
using testing::query_text;
using testing::value_or_throw;

using Text = std::optional<std::string>;
using Number = std::optional<std::int64_t>;

// A store with product "P" and cards "CARD-1" and "CARD-2" to refer to.
class ProductUnitStore : public ::testing::Test {
 protected:
  // The parents must exist before any unit is written, because the store enforces foreign keys.
  // The product named "Product" also turns up in the list that the product ordering test expects.
  void SetUp() override {
    ASSERT_TRUE(store_.upsert_product({"P", "Product", {}, {}, {}}));
    for (const char* card_id : {"CARD-1", "CARD-2"}) {
      CardRow card;
      card.card_id = card_id;
      ASSERT_TRUE(store_.upsert_card(card));
    }
  }

  // Only the outer result is unwrapped. The inner optional stays, so a missing unit compares equal
  // to std::nullopt and is not mistaken for a failed read.
  std::optional<UnitRow> unit(std::string_view serial_id) {
    return value_or_throw(store_.read_unit_by_id(serial_id), "read_unit_by_id");
  }

  std::vector<std::string> serials_of_card(std::string_view card_id) {
    std::vector<std::string> serials;
    for (const UnitRow& row : value_or_throw(store_.read_units_by_card(card_id), "by card")) {
      serials.push_back(row.serial_id);
    }
    // Sorted here so that callers do not depend on the order in which the store returns a card's
    // units.
    std::sort(serials.begin(), serials.end());
    return serials;
  }

  SqliteStore store_ = testing::open_store();
};

TEST_F(ProductUnitStore, ProductWriteReplacesTheWholeRow) {
  const ProductRow first{"PROD-1", "Headset", "https://img/1.png", "https://shop/1", 5};
  ASSERT_TRUE(store_.upsert_product(first));
  EXPECT_EQ(*store_.read_product_by_id("PROD-1"), first);
  // ProductRow carries neither of these columns, so plain SQL gives them values. The second write
  // must then bring them back to NULL and 1, which an update of the named fields alone would not
  // do.
  exec(store_,
       "UPDATE products SET github_issue_id = 'I_1', is_serializable = 0 "
       "WHERE product_id = 'PROD-1'");

  // The three empty fields had values in `first`; they must end up NULL rather than keep the old
  // ones, unlike the assignment columns of a unit.
  const ProductRow second{"PROD-1", "Headset II", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(store_.upsert_product(second));
  EXPECT_EQ(*store_.read_product_by_id("PROD-1"), second);
  EXPECT_EQ(query_text(store_, "SELECT github_issue_id FROM products WHERE product_id = 'PROD-1'"),
            std::nullopt);
  EXPECT_EQ(query_int(store_, "SELECT is_serializable FROM products WHERE product_id = 'PROD-1'"),
            1);
}

TEST_F(ProductUnitStore, ProductsComeInByteOrderOfTheirNames) {
  // The bytes C3 84 are the UTF-8 form of a capital A with umlaut. In byte order capitals (from
  // 0x41) precede small letters (from 0x61), and 0xC3 follows both, so that name comes last
  // instead of beside "Alpha".
  for (const char* name : {"beta", "\xC3\x84hm", "Beta", "alpha", "Alpha"}) {
    ASSERT_TRUE(store_.upsert_product({std::string("id-") + name, name, {}, {}, {}}));
  }
  std::vector<std::string> names;
  for (const ProductRow& row : value_or_throw(store_.read_all_products(), "read")) {
    names.push_back(row.name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"Alpha", "Beta", "Product", "alpha", "beta", "\xC3\x84hm"}));
}

TEST_F(ProductUnitStore, EveryUnitFieldSurvivesAWriteAndARead) {
  // The fields are serial, product, state, card, assignment time and issue number. Each one is
  // filled, so a column dropped or swapped on the way shows in the comparison.
  const UnitRow written{"SN-1", "P", "Assigned", "CARD-1", "2026-04-07T00:00:00Z", 12};
  ASSERT_TRUE(store_.upsert_unit(written));
  EXPECT_EQ(unit("SN-1"), written);
  EXPECT_EQ(value_or_throw(store_.read_units_by_product("P"), "by product"), std::vector{written});
}

// `stored` is written first, `written` goes over the same serial and product, and `expected` is
// the row read back.
struct MergeCase {
  std::string name;
  UnitRow stored;
  UnitRow written;
  UnitRow expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the object's raw bytes.
void PrintTo(const MergeCase& test, std::ostream* out) {
  *out << test.name;
}

// WithParamInterface adds GetParam() without a second ::testing::Test base; TestWithParam would
// bring one in beside the fixture's own and make the base ambiguous.
class UnitMerge : public ProductUnitStore, public ::testing::WithParamInterface<MergeCase> {};

// Writing an existing unit never changes its state or issue number and only fills in an
// assignment column that is NULL.
TEST_P(UnitMerge, KeepsStateAndNumberAndFillsOnlyEmptyAssignment) {
  // The store is fresh, so this call inserts the unit and the next one meets the existing row.
  ASSERT_TRUE(store_.upsert_unit(GetParam().stored));
  auto written = store_.upsert_unit(GetParam().written);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(unit("SN"), GetParam().expected);
}

// In the first case the write offers state Assigned, card CARD-1, time t1 and number 9; only card
// and time are taken, so the unit stays Available with no number. In the last case the card is
// already CARD-1 and the time is NULL, so CARD-2 is ignored while t2 is filled in.
INSTANTIATE_TEST_SUITE_P(Cases, UnitMerge,
                         ::testing::Values(MergeCase{"FillsAnEmptyAssignment",
                                                     {"SN", "P", "Available", {}, {}, {}},
                                                     {"SN", "P", "Assigned", "CARD-1", "t1", 9},
                                                     {"SN", "P", "Available", "CARD-1", "t1", {}}},
                                           MergeCase{"KeepsAnExistingAssignment",
                                                     {"SN", "P", "Assigned", "CARD-1", "t1", 5},
                                                     {"SN", "P", "Available", "CARD-2", "t2", 9},
                                                     {"SN", "P", "Assigned", "CARD-1", "t1", 5}},
                                           MergeCase{"NeverClears",
                                                     {"SN", "P", "Assigned", "CARD-1", "t1", 5},
                                                     {"SN", "P", "Available", {}, {}, {}},
                                                     {"SN", "P", "Assigned", "CARD-1", "t1", 5}},
                                           MergeCase{"FillsEachColumnOnItsOwn",
                                                     {"SN", "P", "Assigned", "CARD-1", {}, {}},
                                                     {"SN", "P", "Assigned", "CARD-2", "t2", {}},
                                                     {"SN", "P", "Assigned", "CARD-1", "t2", {}}}),
                         [](const auto& test) { return test.param.name; });

// Unlike an upsert, update_unit_state writes std::nullopt as NULL, which makes it the way to
// release a unit. The issue number is not among its arguments, so the 3 must outlive both calls.
TEST_F(ProductUnitStore, StateChangeSetsAllThreeColumnsAndCanClearTheAssignment) {
  ASSERT_TRUE(store_.upsert_unit({"SN", "P", "Available", {}, {}, 3}));
  ASSERT_TRUE(store_.update_unit_state("SN", "Assigned", "CARD-1", "t1"));
  EXPECT_EQ(serials_of_card("CARD-1"), std::vector<std::string>{"SN"});

  ASSERT_TRUE(store_.update_unit_state("SN", "Available", std::nullopt, std::nullopt));
  EXPECT_EQ(unit("SN"), (UnitRow{"SN", "P", "Available", {}, {}, 3}));
  EXPECT_TRUE(serials_of_card("CARD-1").empty());
}

// The same serial id under two products is two units, but both updates match serial_id alone.
TEST_F(ProductUnitStore, UpdatesReachTheSerialIdUnderEveryProduct) {
  ASSERT_TRUE(store_.upsert_product({"Q", "Other", {}, {}, {}}));
  ASSERT_TRUE(store_.upsert_unit({"SN", "P", "Available", {}, {}, {}}));
  ASSERT_TRUE(store_.upsert_unit({"SN", "Q", "Available", {}, {}, {}}));
  ASSERT_TRUE(store_.update_unit_state("SN", "Assigned", "CARD-2", "t"));
  ASSERT_TRUE(store_.set_unit_issue_number("SN", 8));

  // Read by product, since a read by serial id returns at most one unit and could not show that
  // both rows changed.
  for (const char* product_id : {"P", "Q"}) {
    const auto units = value_or_throw(store_.read_units_by_product(product_id), "by product");
    ASSERT_EQ(units.size(), std::size_t{1}) << product_id;
    EXPECT_EQ(units[0], (UnitRow{"SN", product_id, "Assigned", "CARD-2", "t", 8}));
  }
}

TEST_F(ProductUnitStore, UpdatesOfAnUnknownSerialSucceedAndChangeNothing) {
  ASSERT_TRUE(store_.upsert_unit({"SN", "P", "Available", {}, {}, {}}));
  // The counter is taken after the setup writes. If it is the same at the end, the updates matched
  // no row, which their success alone would not tell.
  const std::int64_t changes = testing::total_changes(store_);
  EXPECT_TRUE(store_.update_unit_state("nobody", "Assigned", "CARD-1", "t"));
  EXPECT_TRUE(store_.set_unit_issue_number("nobody", 1));
  EXPECT_EQ(testing::total_changes(store_), changes);
}

TEST_F(ProductUnitStore, UnitsOfAProductComeInByteOrderOfSerial) {
  // Serials compare as bytes, not as numbers: "SN-10" precedes "SN-2" because '1' is less than
  // '2', and capital S (0x53) precedes small s (0x73).
  for (const char* serial : {"sn-2", "SN-10", "sn-10", "SN-2"}) {
    ASSERT_TRUE(store_.upsert_unit({serial, "P", "Available", {}, {}, {}}));
  }
  std::vector<std::string> serials;
  for (const UnitRow& row : value_or_throw(store_.read_units_by_product("P"), "by product")) {
    serials.push_back(row.serial_id);
  }
  EXPECT_EQ(serials, (std::vector<std::string>{"SN-10", "SN-2", "sn-10", "sn-2"}));
}

TEST_F(ProductUnitStore, MissingRowsReadAsAbsentOrEmpty) {
  EXPECT_EQ(*store_.read_product_by_id("nonexistent"), std::nullopt);
  EXPECT_EQ(unit("nonexistent"), std::nullopt);
  // CARD-1 exists but has no units, while the product on the next line does not exist at all; both
  // give an empty list, not an error.
  EXPECT_TRUE(store_.read_units_by_card("CARD-1")->empty());
  EXPECT_TRUE(store_.read_units_by_product("nonexistent")->empty());
}

// `write` returns the store's own result, so one test body can drive both inserts and updates.
struct RefusalCase {
  std::string name;
  std::function<std::expected<void, StoreError>(const SqliteStore&)> write;
};

void PrintTo(const RefusalCase& test, std::ostream* out) {
  *out << test.name;
}

class ForeignKeyRefusal : public ProductUnitStore,
                          public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ForeignKeyRefusal, ChangesNothing) {
  ASSERT_TRUE(store_.upsert_unit({"SN", "P", "Available", {}, {}, {}}));
  const auto before = value_or_throw(store_.read_units_by_product("P"), "before");
  auto result = GetParam().write(store_);
  ASSERT_FALSE(result);
  // 787 is SQLite's extended code for a foreign key violation: the constraint code 19 plus 3 *
  // 256.
  EXPECT_EQ(result.error().extended_code(), 787);
  // The list covers product "P" only. The count over the whole table also catches a row left under
  // another product, such as "no-product".
  EXPECT_EQ(value_or_throw(store_.read_units_by_product("P"), "after"), before);
  EXPECT_EQ(query_int(store_, "SELECT COUNT(*) FROM serial_instances"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignKeyRefusal,
    ::testing::Values(
        RefusalCase{"UnitOfMissingProduct",
                    [](const SqliteStore& store) {
                      // The card is left empty, so the missing product is the only reference that
                      // can fail.
                      return store.upsert_unit({"SN-X", "no-product", "Available", {}, {}, {}});
                    }},
        RefusalCase{"UnitOnMissingCard",
                    [](const SqliteStore& store) {
                      return store.upsert_unit({"SN-X", "P", "Assigned", "no-card", {}, {}});
                    }},
        RefusalCase{"StateChangeToMissingCard",
                    [](const SqliteStore& store) {
                      // This names the unit that the test stored. An unknown serial would match no
                      // row, so the foreign key would not be checked and the call would succeed.
                      return store.update_unit_state("SN", "Assigned", "no-card", "t");
                    }}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace service::db::sqlite
