// The batch writer of order imports and pulls on a real store: what it adds, updates and leaves,
// and a batch that cannot be written.
#include "service/sync/card_batches.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite_test_support.hpp"

namespace {

namespace sq = service::db::sqlite;
namespace sj = service::sync::shopify_json;
using service::sync::card_batches::BatchCounts;
using service::sync::card_batches::CardBatchWriter;

sj::Order order(int number, std::string email) {
  sj::Order made;
  made.id = "gid://shopify/Order/" + std::to_string(number);
  made.numeric_id = static_cast<std::uint64_t>(number);
  made.email = std::move(email);
  made.line_items = {{"gid://shopify/LineItem/1", "gid://shopify/Product/2", "Headset", 1}};
  return made;
}

TEST(CardBatchWriter, AddsUpdatesAndLeavesCardsAsTheirOrdersSay) {
  const sq::SqliteStore store = sq::testing::open_store();
  // A card of the service's own that holds order 2 besides the one the import made.
  sq::CardRow own;
  own.card_id = "C-own";
  own.shopify_order_id = "gid://shopify/Order/2";
  own.recipient_name = "Ada";
  ASSERT_TRUE(store.upsert_card(own));

  CardBatchWriter writer(store, 2);
  ASSERT_TRUE(writer.add(order(1, "a@example.com")));
  // The same order again in one batch: it is written after the first, which it then updates.
  ASSERT_TRUE(writer.add(order(1, "b@example.com")));
  ASSERT_TRUE(writer.add(order(2, "c@example.com")));
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(writer.counts, (BatchCounts{.added = 1, .updated = 2}));

  auto cards = store.read_all_cards().value();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].card_id, "C-own");
  EXPECT_EQ(cards[0].email, "c@example.com");
  EXPECT_EQ(cards[0].recipient_name, "Ada");  // not the order's to change
  EXPECT_EQ(cards[1].card_id, "gid://shopify/Order/1");
  EXPECT_EQ(cards[1].email, "b@example.com");

  CardBatchWriter again(store, 1000);
  ASSERT_TRUE(again.add(order(1, "b@example.com")));
  ASSERT_TRUE(again.flush());
  EXPECT_EQ(again.counts, (BatchCounts{.unchanged = 1}));
}

TEST(CardBatchWriter, ABatchThatCannotBeWrittenLeavesNoneOfItsCards) {
  const sq::SqliteStore store = sq::testing::open_store();
  CardBatchWriter writer(store, 1000);
  ASSERT_TRUE(writer.add(order(1, "a@example.com")));
  ASSERT_TRUE(writer.add(order(2, "\xff not UTF-8")));
  EXPECT_EQ(writer.pending(), 2u);
  auto written = writer.flush();
  ASSERT_FALSE(written);
  EXPECT_EQ(writer.pending(), 0u);
  EXPECT_EQ(writer.counts, BatchCounts{});
  EXPECT_TRUE(store.read_all_cards().value().empty());

  ASSERT_TRUE(writer.add(order(3, "c@example.com")));
  EXPECT_EQ(writer.drop(), 1u);
  ASSERT_TRUE(writer.flush());
  EXPECT_TRUE(store.read_all_cards().value().empty());
}

}  // namespace
