// Where a bulk file's lines wait until the whole file has been read: a private SQLite database in
// a folder of the caller's choice, so that a file of any size and line order is put together
// order by order with memory that does not follow the file.
//
// The database is opened with no journal and removed from its folder at once where the system
// allows a removed file to stay open (POSIX), so that not even a killed process leaves it behind;
// elsewhere it is removed when the spill closes, and a spill left by a killed process is removed
// when the next one opens in the same folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/sync/shopify_json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace service::sync::shopify_json::detail {

// An order as it was put together from its lines, with what an ungrouped file needs to merge
// more lines into it: the number of each fulfillment line item (its id's digits), beside the
// product it added.
struct AssembledOrder {
  Order order;
  std::uint64_t offset = 0;                              // of its line, in the whole stream
  std::vector<std::vector<std::uint64_t>> item_numbers;  // per fulfillment, per product id
};

// What an item of the stream is, kept in line order until the file has been read.
struct SpilledItem {
  std::uint64_t line = 0;
  std::int64_t key = 0;                 // its order's number; items come by key, then line
  std::optional<AssembledOrder> order;  // or
  std::optional<ReadError> refusal;
};

// A child line that did not come with its parent.
struct Orphan {
  std::uint64_t line = 0;
  std::uint64_t offset = 0;
  std::string text;
  int depth = 0;  // 1 for a child of an order, 2 for a child of one of its fulfillments
};

// The digits of a global id ("gid://shopify/LineItem/12" is 12), the order Shopify created its
// records in; the largest number for an id without them, which then keeps its line's place.
[[nodiscard]] std::uint64_t id_number(std::string_view global_id) noexcept;
// An order's place among the items the spill hands out: its id's number, as SQLite keeps it.
[[nodiscard]] std::int64_t order_key(std::string_view order_id) noexcept;

class OrderSpill {
 public:
  [[nodiscard]] static std::expected<OrderSpill, std::string> open(
      const std::filesystem::path& folder);
  OrderSpill(OrderSpill&&) noexcept;
  OrderSpill& operator=(OrderSpill&&) noexcept;
  ~OrderSpill();

  // While the file is read.
  [[nodiscard]] std::expected<void, std::string> add_order(std::uint64_t line,
                                                           const AssembledOrder& order);
  // `id` is the refused order's id where it could be read: its child lines go with it.
  [[nodiscard]] std::expected<void, std::string> add_refusal(std::uint64_t line,
                                                             const ReadError& refusal,
                                                             std::optional<std::string_view> id);
  [[nodiscard]] std::expected<void, std::string> add_orphan(std::uint64_t line,
                                                            std::uint64_t offset,
                                                            std::string_view id,
                                                            std::string_view parent,
                                                            std::string_view text);
  [[nodiscard]] std::uint64_t orphan_count() const noexcept { return orphans_; }
  // After resolve_orphans: how many of them reached an order (a refused one too). None means
  // that every order's lines followed it.
  [[nodiscard]] std::uint64_t joined_count() const noexcept { return joined_; }

  // Once the file has been read: every orphan gets the line of its root order, through as many
  // fulfillments as it takes; an orphan that reaches no order is refused at its line, and the
  // child lines of a refused order are dropped with it.
  [[nodiscard]] std::expected<void, std::string> resolve_orphans();

  // The items in the order of their orders' ids (refusals that name no order first, then by
  // line), one per call; nothing after the last.
  [[nodiscard]] std::expected<std::optional<SpilledItem>, std::string> next_item();
  // The orphans whose root is the order at `line`, fulfillments before their line items; asked
  // for each order item in turn, in line order.
  [[nodiscard]] std::expected<std::vector<Orphan>, std::string> orphans_of(const SpilledItem& item);

 private:
  struct Connection;
  explicit OrderSpill(std::unique_ptr<Connection> connection) noexcept;
  // kind 0 an order, 1 a refusal.
  [[nodiscard]] std::expected<void, std::string> add_item(std::uint64_t line, int kind,
                                                          std::optional<std::string_view> id,
                                                          std::string_view body);
  std::unique_ptr<Connection> connection_;
  std::uint64_t orphans_ = 0;
  std::uint64_t joined_ = 0;
  int joined_row_ = 0;  // the joined lines' cursor: SQLITE_ROW while it stands on a row
};

}  // namespace service::sync::shopify_json::detail
