// Bulk JSON Lines in every line order Shopify may write them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "service/sync/shopify_json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace service::sync::shopify_json;

// One line of a bulk file together with its nesting level. The level is not written into the JSON;
// it lets orders_first and children_first move lines around without parsing them.
struct Line {
  std::string text;
  int depth = 0;  // 0 an order, 1 its child, 2 a fulfillment's child
};

// `count` orders, each with two line items and a fulfillment covering both (one order in three
// also has a second, delivered fulfillment), in the grouped order a bulk query writes them.
// Ids grow in the order Shopify creates records.
std::vector<std::vector<Line>> make_orders(int count) {
  // Ids are computed from the order number, so expected values can be worked out by hand. Order 3
  // gets line items 30 and 31, fulfillments 30 and 31, and fulfillment line items 300, 301, 310
  // and 311. An order with one fulfillment takes 6 lines, one with two takes 9.
  std::vector<std::vector<Line>> orders;
  for (int o = 1; o <= count; ++o) {
    const std::string order = "gid://shopify/Order/" + std::to_string(o);
    std::vector<Line> lines;
    lines.push_back({R"({"id":")" + order + R"(","name":"#)" + std::to_string(1000 + o) +
                         R"(","email":"buyer)" + std::to_string(o) + R"(@example.com"})",
                     0});
    for (int i = 0; i < 2; ++i) {
      // The same number is the line item's id, its product's id and part of its title, so
      // Product/30 in a fulfillment can be traced back to "Item 30".
      const int item = o * 10 + i;
      lines.push_back({R"({"id":"gid://shopify/LineItem/)" + std::to_string(item) +
                           R"(","title":"Item )" + std::to_string(item) +
                           R"(","quantity":1,"product":{"id":"gid://shopify/Product/)" +
                           std::to_string(item) + R"("},"__parentId":")" + order + R"("})",
                       1});
    }
    const int fulfillments = o % 3 == 0 ? 2 : 1;
    for (int f = 0; f < fulfillments; ++f) {
      // Fulfillment/30 and LineItem/30 both exist: only the whole id tells records apart, not the
      // digits alone.
      const std::string fulfillment = "gid://shopify/Fulfillment/" + std::to_string(o * 10 + f);
      lines.push_back({R"({"id":")" + fulfillment + R"(","status":"SUCCESS","displayStatus":")" +
                           (f == 0 ? "IN_TRANSIT" : "DELIVERED") + R"(","__parentId":")" + order +
                           R"("})",
                       1});
      for (int i = 0; i < 2; ++i) {
        const int item = o * 10 + i;
        // The parent here is the fulfillment, not the order, so the reader must go through the
        // fulfillment's own line to find the order.
        lines.push_back({R"({"id":"gid://shopify/FulfillmentLineItem/)" +
                             std::to_string(o * 100 + f * 10 + i) +
                             R"(","lineItem":{"product":{"id":"gid://shopify/Product/)" +
                             std::to_string(item) + R"("}},"__parentId":")" + fulfillment + R"("})",
                         2});
      }
    }
    orders.push_back(std::move(lines));
  }
  return orders;
}

std::string join(const std::vector<Line>& lines) {
  std::string text;
  // The last line gets its newline too, so no layout ends in a line that looks cut short.
  for (const Line& line : lines) text.append(line.text).append(1, '\n');
  return text;
}

std::vector<Line> flatten(const std::vector<std::vector<Line>>& orders) {
  std::vector<Line> lines;
  // Copies the lines, so each layout rearranges its own list and the orders stay as they were for
  // the next one.
  for (const auto& order : orders) lines.insert(lines.end(), order.begin(), order.end());
  return lines;
}

// The four layouts of the same orders.
std::string grouped(const std::vector<std::vector<Line>>& orders) {
  return join(flatten(orders));
}
std::string orders_first(const std::vector<std::vector<Line>>& orders) {
  std::vector<Line> lines = flatten(orders);
  // Stable, so the children keep their grouped order among themselves and only the place of the
  // orders changes.
  std::stable_partition(lines.begin(), lines.end(), [](const Line& l) { return l.depth == 0; });
  return join(lines);
}
std::string children_first(const std::vector<std::vector<Line>>& orders) {
  // Deepest lines first: every fulfillment's line items, then the children, then the orders.
  std::vector<Line> lines = flatten(orders);
  // Gives the depths 2, 1, 0; lines of equal depth keep their grouped order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.depth > b.depth; });
  return join(lines);
}
std::string shuffled(const std::vector<std::vector<Line>>& orders, unsigned seed) {
  std::vector<Line> lines = flatten(orders);
  // A fixed seed repeats the same layout on each run with one standard library. How std::shuffle
  // uses the numbers is left to the library, so another one may give another layout.
  std::mt19937 random(seed);
  std::shuffle(lines.begin(), lines.end(), random);
  return join(lines);
}

// The offset of the 1-based line `line` of `text`.
std::size_t line_start(const std::string& text, std::size_t line) {
  std::size_t at = 0;
  for (std::size_t i = 1; i < line; ++i) at = text.find('\n', at) + 1;
  return at;
}

// Gives each test a folder of its own for the reader's spill, and helpers that read a whole text
// to its end.
class BulkStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so different tests run at once in separate processes do
    // not delete each other's folder.
    folder_ = fs::temp_directory_path() /
              ("shopify_json_bulk_test-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted run may have left; read() expects to find the folder empty. A
    // folder that is not there is no error for remove_all.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  // The readers are locals of a test body or of read(), so they are gone before their folder is
  // removed.
  void TearDown() override { fs::remove_all(folder_); }

  // An input that cannot seek, as a download or a pipe: the reader cannot read it twice.
  class OneWay : public std::streambuf {
   public:
    // Only points into `text`, which must outlive the buffer. Seeking fails because
    // std::streambuf's own seek functions report failure and are not overridden here.
    explicit OneWay(const std::string& text) {
      // setg takes non-const pointers; the characters are only read.
      char* begin = const_cast<char*>(text.data());
      // The whole text is the get area, and the inherited underflow reports the end of input once
      // it is used up.
      setg(begin, begin, begin + text.size());
    }
  };

  // Reads `text` to the end and returns orders and refusals in the order the reader hands them
  // out. With `seekable` false the same bytes come through OneWay.
  std::vector<OrderStreamReader::Item> read(const std::string& text, bool seekable = true) {
    std::istringstream file(text);
    OneWay one_way(text);
    std::istream stream(&one_way);
    std::istream& input = seekable ? static_cast<std::istream&>(file) : stream;
    // Declared after both inputs, so it is destroyed before the stream it reads from.
    OrderStreamReader reader(input, {.spill_folder = folder_});
    std::vector<OrderStreamReader::Item> items;
    // next() gives an empty optional at the end. The folder is looked at after each item, while
    // the reader is still alive, so a spill visible by name fails the test even if it would be
    // removed later.
    while (auto item = reader.next()) {
#if !defined(_WIN32)
      // Whatever the reader keeps on disk is out of the folder while it reads.
      EXPECT_TRUE(fs::is_empty(folder_));
#endif
      items.push_back(std::move(*item));
    }
    return items;
  }

  // For texts in which nothing may be refused. A refusal is recorded as a failure and left out of
  // the result, so the caller's size check notices it as well.
  std::vector<Order> read_orders_of(const std::string& text, bool seekable = true) {
    std::vector<Order> orders;
    for (auto& item : read(text, seekable)) {
      // The error is asked for only when the check fails, which is when there is one.
      EXPECT_TRUE(item.order.has_value()) << item.order.error();
      if (item.order) orders.push_back(std::move(*item.order));
    }
    return orders;
  }

  fs::path folder_;
};

TEST_F(BulkStream, EveryLineOrderGivesTheSameOrders) {
  const auto orders = make_orders(60);
  // The grouped, seekable read is the yardstick for the other layouts, so part of it is checked by
  // hand below.
  const std::vector<Order> expected = read_orders_of(grouped(orders));
  // Stops the test here if orders are missing, since expected[2] is used next.
  ASSERT_EQ(expected.size(), 60u);
  // A grouped file that cannot be read twice goes through the spill, to the same orders.
  EXPECT_EQ(read_orders_of(grouped(orders), false), expected);
  // The grouped file as a reader of it must see it.
  const Order& third = expected[2];
  // Index 2 is order 3, the first with two fulfillments because 3 % 3 is 0. Its items are 3 * 10 +
  // 0 and 3 * 10 + 1.
  EXPECT_EQ(third.id, "gid://shopify/Order/3");
  ASSERT_EQ(third.line_items.size(), 2u);
  EXPECT_EQ(third.line_items[0].title, "Item 30");
  EXPECT_EQ(third.line_items[1].title, "Item 31");
  ASSERT_EQ(third.fulfillments.size(), 2u);
  EXPECT_EQ(third.fulfillments[1].shipment_status, "delivered");
  // These come from fulfillment line items 310 and 311, whose lines name the products.
  EXPECT_EQ(third.fulfillments[1].product_ids,
            (std::vector<std::string>{"gid://shopify/Product/30", "gid://shopify/Product/31"}));

  struct Layout {
    const char* name;
    std::string text;
  };
  const std::vector<Layout> layouts{
      {"all orders first", orders_first(orders)},
      {"children before their parents", children_first(orders)},
      {"shuffled", shuffled(orders, 20260101)},
      {"shuffled again", shuffled(orders, 7)},
  };
  // Orders come in the order of their lines; the store keys them by id.
  const auto by_id = [](std::vector<Order> list) {
    // Sorts by number because as text "Order/10" would come before "Order/2".
    std::sort(list.begin(), list.end(),
              [](const Order& a, const Order& b) { return a.numeric_id < b.numeric_id; });
    return list;
  };
  for (const Layout& layout : layouts) {
    // Four layouts, each read both ways, make eight reads. In a shuffled file item 31 may come
    // before item 30, so equality holds only if the order of an order's children does not depend
    // on the order of their lines.
    for (const bool seekable : {true, false}) {
      const std::vector<Order> read = by_id(read_orders_of(layout.text, seekable));
      ASSERT_EQ(read.size(), expected.size()) << layout.name;
      for (std::size_t i = 0; i < read.size(); ++i) {
        // Stops at the first difference, so one fault does not print sixty orders.
        ASSERT_EQ(read[i], expected[i]) << layout.name;
      }
    }
  }
}

TEST_F(BulkStream, AGrandchildBeforeItsFulfillmentBeforeItsOrder) {
  const auto items = read(
      R"({"id":"gid://shopify/FulfillmentLineItem/5","lineItem":{"product":{"id":"gid://shopify/Product/9"}},"__parentId":"gid://shopify/Fulfillment/4"}
{"id":"gid://shopify/Fulfillment/4","status":"SUCCESS","displayStatus":"DELIVERED","__parentId":"gid://shopify/Order/1"}
{"id":"gid://shopify/Order/1","name":"#1"}
)");
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].order.has_value()) << items[0].order.error();
  ASSERT_EQ(items[0].order->fulfillments.size(), 1u);
  EXPECT_EQ(items[0].order->fulfillments[0].product_ids,
            std::vector<std::string>{"gid://shopify/Product/9"});
}

TEST_F(BulkStream, AChildWhoseParentIsMissingIsRefusedAlone) {
  const std::string text =
      R"({"id":"gid://shopify/Order/1","name":"#1"}
{"id":"gid://shopify/LineItem/2","title":"Stray","quantity":1,"__parentId":"gid://shopify/Order/99"}
{"id":"gid://shopify/FulfillmentLineItem/3","__parentId":"gid://shopify/Fulfillment/98"}
{"id":"gid://shopify/LineItem/4","title":"Kept","quantity":1,"__parentId":"gid://shopify/Order/1"}
)";
  const auto items = read(text);
  ASSERT_EQ(items.size(), 3u);
  // Lines refused on their own come first, in line order.
  for (std::size_t i : {0u, 1u}) {
    ASSERT_FALSE(items[i].order.has_value());
    const ReadError& error = items[i].order.error();
    EXPECT_EQ(error.kind, ReadErrorKind::UnknownParent);
    EXPECT_EQ(error.line, i + 2);
    // The offset counts from the start of the whole text, not of the line.
    EXPECT_EQ(error.offset, line_start(text, i + 2));
    EXPECT_NE(
        error.message().find(i == 0 ? "gid://shopify/Order/99" : "gid://shopify/Fulfillment/98"),
        std::string::npos)
        << error.message();
    EXPECT_FALSE(items[i].fatal);
  }
  ASSERT_TRUE(items[2].order.has_value()) << items[2].order.error();
  // One item only: the stray line is not given to the nearest order.
  ASSERT_EQ(items[2].order->line_items.size(), 1u);
  EXPECT_EQ(items[2].order->line_items[0].title, "Kept");
}

TEST_F(BulkStream, AChildThatCannotBeReadRefusesItsOrderWhereverItIs) {
  const auto items = read(
      R"({"id":"gid://shopify/Order/1","name":"#1"}
{"id":"gid://shopify/Order/2","name":"#2"}
{"id":"gid://shopify/LineItem/3","title":"Bad","quantity":"two","__parentId":"gid://shopify/Order/1"}
)");
  // The refusal takes the place of order 1 and is no extra item. Order 2 stands between order 1
  // and the bad line but is untouched, as the line's __parentId can be read.
  ASSERT_EQ(items.size(), 2u);
  ASSERT_FALSE(items[0].order.has_value());
  EXPECT_EQ(items[0].order.error().kind, ReadErrorKind::WrongType);
  // The line and path are the child's; the message adds the order that is lost through it.
  EXPECT_EQ(items[0].order.error().line, 3u);
  EXPECT_EQ(items[0].order.error().path, "quantity");
  EXPECT_NE(items[0].order.error().message().find("gid://shopify/Order/1"), std::string::npos);
  ASSERT_TRUE(items[1].order.has_value()) << items[1].order.error();
  EXPECT_EQ(items[1].order->name, "#2");
}

TEST_F(BulkStream, TheLinesOfARefusedOrderGoWithIt) {
  const auto items = read(
      R"({"id":"gid://shopify/LineItem/3","title":"Early","quantity":1,"__parentId":"gid://shopify/Order/1"}
{"id":"gid://shopify/Order/1","name":7,"customer":{"id":"gid://shopify/Order/5"}}
{"id":"gid://shopify/Order/2","name":"#2"}
{"id":"gid://shopify/LineItem/4","title":"Late","quantity":1,"__parentId":"gid://shopify/Order/1"}
)");
  // Two items for four lines: the line items before and after the refused order are not reported
  // as having an unknown parent.
  ASSERT_EQ(items.size(), 2u);
  ASSERT_FALSE(items[0].order.has_value());
  EXPECT_EQ(items[0].order.error().line, 2u);
  // An order's id stands where a customer's is needed. The number given as the name is not what is
  // reported.
  EXPECT_EQ(items[0].order.error().path, "customer.id");
  ASSERT_TRUE(items[1].order.has_value()) << items[1].order.error();
}

TEST_F(BulkStream, ARefusedOrderKeepsItsLinesInAGroupedFile) {
  // Order 2 is refused and its line item and its fulfillment's line item go with it; the file
  // stays one whose lines follow their orders, so the cut line at the end refuses order 3 only.
  const auto items = read(
      R"({"id":"gid://shopify/Order/1","name":"#1"}
{"id":"gid://shopify/Order/2","customer":{"id":"gid://shopify/Order/5"},"fulfillments":[{"id":"gid://shopify/Fulfillment/7"}]}
{"id":"gid://shopify/LineItem/20","title":"Lamp","quantity":1,"__parentId":"gid://shopify/Order/2"}
{"id":"gid://shopify/FulfillmentLineItem/21","__parentId":"gid://shopify/Fulfillment/7"}
{"id":"gid://shopify/Order/3","name":"#3"}
{"id":"gid://shopify/LineItem/30","title":
)");
  ASSERT_EQ(items.size(), 3u);
  ASSERT_TRUE(items[0].order.has_value()) << items[0].order.error();
  ASSERT_FALSE(items[1].order.has_value());
  EXPECT_EQ(items[1].order.error().path, "customer.id");
  ASSERT_FALSE(items[2].order.has_value());
  // The cut line ends before any __parentId, so it is put down to the order above it.
  EXPECT_EQ(items[2].order.error().line, 6u);
  EXPECT_NE(items[2].order.error().message().find("gid://shopify/Order/3"), std::string::npos);
}

// A line item before its order: the file needs the spill.
const std::string kChildFirst =
    "{\"id\":\"gid://shopify/LineItem/2\",\"__parentId\":\"gid://shopify/Order/1\"}\n"
    "{\"id\":\"gid://shopify/Order/1\"}\n";

TEST_F(BulkStream, AFolderThatCannotHoldTheSpillEndsTheStream) {
  std::istringstream input(kChildFirst);
  // "missing" is not created, so no spill file can be made in it.
  OrderStreamReader reader(input, {.spill_folder = folder_ / "missing"});
  auto item = reader.next();
  // The failure comes as an item, not as an exception, and after a fatal item the stream has
  // ended.
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(item->order.has_value());
  EXPECT_EQ(item->order.error().kind, ReadErrorKind::SpillFailed);
  EXPECT_TRUE(item->fatal);
  EXPECT_FALSE(reader.next().has_value());
}

TEST_F(BulkStream, ASpillLeftByAKilledReaderIsRemovedByTheNext) {
  const fs::path left = folder_ / "service-order-spill-0123456789abcdef.sqlite";
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // reader starts.
  std::ofstream(left) << "left behind";
  const fs::path other = folder_ / "orders.jsonl";
  std::ofstream(other) << "kept";
  std::istringstream input(kChildFirst);
  OrderStreamReader reader(input, {.spill_folder = folder_});
  // Loops here rather than through read(), whose check for an empty folder would fail on
  // orders.jsonl.
  while (reader.next()) {
  }
  EXPECT_FALSE(fs::exists(left));
  // The clean-up must pick out old spills and leave a user's other files in the same folder.
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
