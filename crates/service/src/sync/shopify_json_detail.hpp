// The readers' shared pieces, for the one-payload readers and the order stream: a parser that
// keeps its buffers from one document to the next, the record readers over parsed values, and
// the way a fault found while reading becomes a located ReadError.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/sync/shopify_json.hpp"

namespace service::sync::shopify_json::detail {

// One step from a value to the member or element inside it where a fault was found.
struct Step {
  std::string key;  // the member's key; empty for an element
  std::size_t position = 0;
  bool index = false;
};

// A fault in a parsed document, before it is located in the text. `path` runs from the value
// where it was found out to the root.
struct Fault {
  ReadErrorKind kind = ReadErrorKind::WrongType;
  std::string detail;
  std::vector<Step> path;
};

class Parser {
 public:
  Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser();

  // The root of `text`, valid until the next parse.
  [[nodiscard]] std::expected<simdjson::dom::element, ReadError> parse(std::string_view text);
  // The same for a text followed by at least SIMDJSON_PADDING readable bytes (of any value),
  // which the parser reads in place instead of copying.
  [[nodiscard]] std::expected<simdjson::dom::element, ReadError> parse_padded(
      std::string_view text);

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
};

[[nodiscard]] std::expected<Order, Fault> rest_order(simdjson::dom::element value);
[[nodiscard]] std::expected<Order, Fault> graphql_order(simdjson::dom::element node);
// The same into `order`, a default one; on a fault, `order` holds part of the record.
[[nodiscard]] std::optional<Fault> graphql_order_into(simdjson::dom::element node, Order& order);
[[nodiscard]] std::expected<LineItem, Fault> graphql_line_item(simdjson::dom::element node);
// The same into `item`, a default one; on a fault, `item` holds part of the record.
[[nodiscard]] std::optional<Fault> graphql_line_item_into(simdjson::dom::element node,
                                                          LineItem& item);
[[nodiscard]] std::expected<ShopifyFulfillment, Fault> graphql_fulfillment(
    simdjson::dom::element node);
[[nodiscard]] std::expected<std::optional<std::string>, Fault>
graphql_fulfillment_line_item_product(simdjson::dom::element node);

[[nodiscard]] std::optional<simdjson::dom::element> member(simdjson::dom::element root,
                                                           std::string_view key);

// `fault` located in `text`, the document it was found in.
[[nodiscard]] ReadError to_read_error(std::string_view text, const Fault& fault);

}  // namespace service::sync::shopify_json::detail
