// Shopify's own JSON read into the library's records: orders and fulfillments of the REST Admin
// API and its webhooks, fulfillment events, order nodes of the GraphQL Admin API and the JSON
// Lines of a bulk query, and a card's Shopify fields filled from an order.
//
//   auto order = service::sync::shopify_json::read_order(body);  // {"order": {...}} or bare
//   if (!order) return report(order.error().message());          // names the byte offset
//   service::sync::shopify_json::fill_card_from_order(*order, card);  // shopify_json_card.hpp
//
//   std::ifstream file("orders.jsonl", std::ios::binary);
//   service::sync::shopify_json::OrderStreamReader reader(file);  // one order in memory at a time
//   while (auto item = reader.next()) { if (*item) use(**item); else report(item->error()); }
//
// Ids are kept as Shopify's global ids ("gid://shopify/Order/450789469"), built from the numeric
// id where a REST payload has only that, so that the same order read through any API gives the
// same record, and product ids match the Shopify ids that the store keeps for products. Numbers
// are read exactly as 64-bit integers (ids above 2^53 too), texts are checked to be UTF-8, and
// nesting deeper than `kMaxDepth` is refused. Fields the readers do not know, and values that
// Shopify adds in later API versions, are skipped or kept as text.
//
// A failure is a `ReadError` with the byte offset where the input went wrong; no reader hands out
// part of a record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/sync/shopify_projection.hpp"

namespace service::sync::shopify_json {

using shopify_projection::ShopifyFulfillment;
using shopify_projection::TrackingEvent;

// Deepest nesting of arrays and objects that a payload may have. Shopify's payloads stay below
// a dozen levels; the limit keeps a hostile input from costing more than its size.
inline constexpr std::size_t kMaxDepth = 64;

// One line item of an order.
struct LineItem {
  std::string id;                         // "gid://shopify/LineItem/N"
  std::optional<std::string> product_id;  // "gid://shopify/Product/N"; none for a custom or
                                          // deleted product
  std::string title;                      // as the order recorded it; empty when not sent
  std::int64_t quantity = 0;

  bool operator==(const LineItem&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LineItem& item);

// What the service needs of one Shopify order.
struct Order {
  std::string id;                   // "gid://shopify/Order/N"
  std::uint64_t numeric_id = 0;     // N
  std::optional<std::string> name;  // such as "#1001"
  std::optional<std::string> email;
  std::optional<std::string> customer_id;    // "gid://shopify/Customer/N"
  std::optional<std::string> customer_name;  // first and last name, joined by a space
  std::vector<LineItem> line_items;
  // Fulfillment ids are "gid://shopify/Fulfillment/N"; statuses are in REST's spelling
  // ("success", "in_transit"); product ids are those of the line items each covers, in order.
  std::vector<ShopifyFulfillment> fulfillments;
  std::optional<std::string> updated_at;    // as Shopify wrote it
  std::optional<std::string> cancelled_at;  // as Shopify wrote it; none for an open order

  bool operator==(const Order&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Order& order);

enum class ReadErrorKind {
  Empty,           // no JSON value at all
  Syntax,          // not JSON: truncated, a stray character, a bad escape or literal
  InvalidUtf8,     // bytes that are not UTF-8
  TooDeep,         // nested deeper than kMaxDepth
  NumberTooLarge,  // a number outside 64-bit integers (or doubles, for fractions)
  WrongType,       // a value of another type where an id, text or list must be
  MissingField,    // a field that the record cannot do without, such as an order's id
  UnknownParent,   // a bulk line whose __parentId is no order of the file, nor a fulfillment
  SpillFailed,     // the order stream's temporary file could not be created or written
};

std::ostream& operator<<(std::ostream& out, ReadErrorKind kind);

// Why a payload, or one order of a stream, could not be read.
struct ReadError {
  ReadErrorKind kind = ReadErrorKind::Syntax;
  std::string detail;  // such as "expected an integer, found a string"
  std::string path;    // where in the document, such as "order.fulfillments[1].id"; may be empty
  std::uint64_t offset = 0;            // bytes from the start of the input (the whole stream)
  std::optional<std::uint64_t> line;   // 1-based line, for JSON Lines
  std::optional<std::uint64_t> index;  // position in an order list, from 0

  // "line 3, byte 181: order.id: expected an integer, found a string"
  [[nodiscard]] std::string message() const;

  bool operator==(const ReadError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ReadError& error);

// REST: {"order": {...}}, or the bare order of the orders/create, orders/updated and
// orders/fulfilled webhooks.
[[nodiscard]] std::expected<Order, ReadError> read_order(std::string_view json);
// REST: {"orders": [...]}.
[[nodiscard]] std::expected<std::vector<Order>, ReadError> read_orders(std::string_view json);
// REST: {"fulfillment": {...}}, or the bare fulfillment of the fulfillments/create and
// fulfillments/update webhooks.
[[nodiscard]] std::expected<ShopifyFulfillment, ReadError> read_fulfillment(std::string_view json);
// REST: {"fulfillments": [...]}.
[[nodiscard]] std::expected<std::vector<ShopifyFulfillment>, ReadError> read_fulfillments(
    std::string_view json);
// REST: {"fulfillment_event": {...}}, {"fulfillment_events": [...]}, or the bare event of the
// fulfillment_events/create webhook. Each event's id is "gid://shopify/FulfillmentEvent/N" and its
// state the event's status ("in_transit").
[[nodiscard]] std::expected<std::vector<TrackingEvent>, ReadError> read_fulfillment_events(
    std::string_view json);
// GraphQL Admin API: an Order node, bare, as {"order": {...}} or as a whole response
// {"data": {"order": {...}}}. Fulfillments carry `id`, `status`, `displayStatus` and
// `fulfillmentLineItems` (as `nodes` or `edges`) with `lineItem { product { id } }`; line items
// come from `lineItems` likewise. Enum values take REST's spelling: status SUCCESS is "success",
// displayStatus IN_TRANSIT is shipment status "in_transit". A displayStatus that describes the
// fulfillment rather than its shipment (FULFILLED, MARKED_AS_FULFILLED, CANCELED, SUBMITTED) is
// no shipment status, as REST then sends null.
[[nodiscard]] std::expected<Order, ReadError> read_graphql_order(std::string_view json);

// Which kind of file an order stream holds, told apart by its first bytes.
enum class StreamFormat {
  RestOrders,     // one {"orders": [...]} document
  BulkJsonLines,  // a bulk query's output: order nodes, each followed by its child lines
};

std::ostream& operator<<(std::ostream& out, StreamFormat format);

// Where an order stream may keep what it cannot hold in memory.
struct StreamOptions {
  // The folder for the bulk reader's temporary file; the system's temporary folder when empty.
  // A folder on the same disk as the store keeps the space a large import needs in one place.
  std::filesystem::path spill_folder;
};

// Reads orders one at a time from a REST order list or a bulk query's JSON Lines, with memory
// that does not grow with the input. Any std::istream will do; one that can seek spares a grouped
// bulk file the temporary file.
//
// A REST list is read one order at a time, as it comes. In a REST list, a bad order is refused
// by its index and the next one is read; a list whose outer structure breaks ends the stream with
// that error.
//
// A bulk file's child lines (`__parentId`) may be anywhere in it: Shopify's bulk queries write
// them so unless asked to group them. Lines without `__parentId` are orders (GraphQL nodes); a
// line whose `__parentId` is an order or one of its fulfillments adds a line item
// ("gid://shopify/LineItem/..."), a fulfillment or a fulfillment line item to it, wherever in the
// file it is; other kinds of child line are skipped. Only the file's end shows that an order has
// all its lines, so:
//   - an input that can seek (a file) is first read once, keeping nothing, to see whether every
//     child line follows its order; if so it is read again and each order handed out as it is
//     read (memory: one order);
//   - otherwise, and for an input that cannot seek, the whole input is read before the first
//     order comes. Orders whose lines follow them are put together as they are read; the rest
//     waits in a temporary SQLite file in `StreamOptions::spill_folder` (memory: a fixed cache),
//     which the reader removes (on POSIX at once, so that not even a killed process leaves it
//     behind; elsewhere when the reader ends, or when the next reader opens in that folder).
// Orders read as they come are handed out in the order of their lines; from the spill, in the
// order of their ids (which a store writes fastest), after the lines refused on their own. The
// children of an order whose lines were apart come in the order of their ids (the order Shopify
// created them in and a grouped file lists them in); those of a grouped order in the file's
// order.
//
// A child line whose parent is in no line of the file is refused on its own, naming its line and
// `__parentId`. An order is never handed out without a line that the file holds for it: a child
// line that cannot be read refuses its order. A line that cannot say whose it is (not JSON, not
// an object, a `__parentId` that is no text) refuses the order being read, which it may belong to;
// in a file whose child lines do not all follow their orders it may belong to any order, and
// every order is then refused, each saying why.
class OrderStreamReader {
 public:
  // An item is an order, or the error that refused one (or one line). After an item with
  // `fatal`, next() returns nothing.
  struct Item {
    std::expected<Order, ReadError> order;
    bool fatal = false;
  };

  explicit OrderStreamReader(std::istream& input, StreamOptions options = {});
  OrderStreamReader(OrderStreamReader&&) noexcept;
  OrderStreamReader& operator=(OrderStreamReader&&) noexcept;
  OrderStreamReader(const OrderStreamReader&) = delete;
  OrderStreamReader& operator=(const OrderStreamReader&) = delete;
  ~OrderStreamReader();

  // The next order or error; nothing at the end of the input. An empty input (or one of white
  // space only) gives one fatal Empty error.
  [[nodiscard]] std::optional<Item> next();
  // Known after the first call to next(); RestOrders until then.
  [[nodiscard]] StreamFormat format() const noexcept;
  // Bytes taken from the input so far, for a progress display.
  [[nodiscard]] std::uint64_t bytes_read() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace service::sync::shopify_json
