// The readers' shared pieces, for the one-payload readers and the order stream: a parser that
// keeps its buffers from one document to the next, the record readers over parsed values, and
// the way a fault found while reading becomes a located ReadError.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/sync/shopify_json.hpp"
#include "sync/json_dom.hpp"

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
  [[nodiscard]] std::expected<json_dom::Value, ReadError> parse(std::string_view text);
  // The same for a text followed by at least SIMDJSON_PADDING readable bytes (of any value),
  // which the parser reads in place instead of copying.
  [[nodiscard]] std::expected<json_dom::Value, ReadError> parse_padded(std::string_view text);

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
};

// The record readers: each reads `value` into `out`, a default record, and returns true, or
// returns false with `fault` set, and `out` then holding part of the record. A bool and an
// out-parameter keep the readers' loops, which run for every member of every payload, free of
// a large return value; the fault's path is added to on the way out.
[[nodiscard]] bool rest_order_into(json_dom::Value value, Order& out, Fault& fault);
[[nodiscard]] bool rest_fulfillment_into(json_dom::Value value, ShopifyFulfillment& out,
                                         Fault& fault);
[[nodiscard]] bool rest_event_into(json_dom::Value value, TrackingEvent& out, Fault& fault);
[[nodiscard]] bool graphql_order_into(json_dom::Value node, Order& out, Fault& fault);
[[nodiscard]] bool graphql_line_item_into(json_dom::Value node, LineItem& out, Fault& fault);
[[nodiscard]] bool graphql_fulfillment_into(json_dom::Value node, ShopifyFulfillment& out,
                                            Fault& fault);
// A FulfillmentLineItem node: the product of its lineItem, none for a custom or deleted one.
[[nodiscard]] bool graphql_fulfillment_line_item_into(json_dom::Value node,
                                                      std::optional<std::string>& out,
                                                      Fault& fault);

// Whether `text` is `literal`, compared inline: keys and enum values are compared for every
// member of every payload, and a call to memcmp for each costs more than the comparison.
template <std::size_t N>
[[nodiscard]] inline bool equals(std::string_view text, const char (&literal)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

// Whether `id` is a global id of `type`: "gid://shopify/<type>/...".
template <std::size_t N>
[[nodiscard]] inline bool is_global_id_of(std::string_view id, const char (&type)[N]) {
  constexpr std::string_view kPrefix = "gid://shopify/";
  return id.size() > kPrefix.size() + N - 1 &&
         std::memcmp(id.data(), kPrefix.data(), kPrefix.size()) == 0 &&
         std::memcmp(id.data() + kPrefix.size(), type, N - 1) == 0 &&
         id[kPrefix.size() + N - 1] == '/';
}

// "an object", "a string", ...: what a value is, for a fault's detail.
[[nodiscard]] std::string_view type_name(json_dom::Value value);

[[nodiscard]] std::optional<json_dom::Value> member(json_dom::Value root, std::string_view key);

// 3 when `text` starts with UTF-8's byte order mark, which some editors write at the start of a
// file and which a JSON reader may skip; else 0.
[[nodiscard]] inline std::size_t byte_order_mark_length(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
}

// `fault` located in `text`, the document it was found in.
[[nodiscard]] ReadError to_read_error(std::string_view text, const Fault& fault);
// Why the parser refused `text`, in the words of a located ReadError.
[[nodiscard]] ReadError parse_error(std::string_view text, int simdjson_code);

}  // namespace service::sync::shopify_json::detail
