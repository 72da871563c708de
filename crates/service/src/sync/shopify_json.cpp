// simdjson's DOM parser reads every payload: it checks the whole document (structure, UTF-8,
// numbers, depth) before any field is looked at, so a record is only ever built from a sound
// document, and it keeps integers as exact 64-bit values. The records are read off the parsed
// document through json_dom, over its public accessors. The parser does not say where a document
// went wrong; json_scan finds that on the error path only.
#include "service/sync/shopify_json.hpp"

#include <simdjson.h>

#include <memory>
#include <utility>

#include "sync/shopify_json_detail.hpp"
#include "sync/shopify_json_values.hpp"

namespace service::sync::shopify_json {

namespace detail {

Parser::Parser() : parser_(std::make_unique<simdjson::dom::parser>()) {
  // The depth limit is fixed when the parser allocates; later growth keeps it.
  const simdjson::error_code allocated =
      parser_->allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kMaxDepth);
  (void)allocated;  // a parser that could not allocate reports it on its first parse
}
Parser::~Parser() = default;

std::expected<Value, ReadError> Parser::parse(std::string_view text) {
  auto parsed = parser_->parse(text.data(), text.size(), true);
  if (parsed.error() != simdjson::SUCCESS) {
    return std::unexpected(parse_error(text, static_cast<int>(parsed.error())));
  }
  return Value(parsed.value_unsafe());
}

std::expected<Value, ReadError> Parser::parse_padded(std::string_view text) {
  auto parsed = parser_->parse(text.data(), text.size(), false);
  if (parsed.error() != simdjson::SUCCESS) {
    return std::unexpected(parse_error(text, static_cast<int>(parsed.error())));
  }
  return Value(parsed.value_unsafe());
}

// The value of the first member `key` of `root` when root is an object that holds one.
std::optional<Value> member(Value root, std::string_view key) {
  if (!root.is_object()) return std::nullopt;
  for (const json_dom::Member field : root.members()) {
    if (field.key == key) return field.value;
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

using detail::Fault;
using json_dom::Value;

// Parses `json` and reads it with `read`, which gets the root; faults become ReadErrors located
// in `json`.
template <class T, class Read>
std::expected<T, ReadError> read_document(std::string_view json, Read&& read) {
  // Offsets stay those of the text as given.
  const std::size_t skipped = detail::byte_order_mark_length(json);
  const auto located = [&](ReadError error) {
    error.offset += skipped;
    return std::unexpected(std::move(error));
  };
  json.remove_prefix(skipped);
  detail::Parser parser;
  auto root = parser.parse(json);
  if (!root) return located(std::move(root.error()));
  std::expected<T, Fault> result = read(*root);
  if (!result) return located(detail::to_read_error(json, result.error()));
  return std::move(*result);
}

// A record reader of the library's (a bool, with the record and the fault as out-parameters) as
// one that returns the record or its fault, for the whole-payload readers below.
template <class T, bool (*Into)(Value, T&, Fault&)>
std::expected<T, Fault> returned(Value value) {
  T record;
  Fault fault;
  if (!Into(value, record, fault)) return std::unexpected(std::move(fault));
  return record;
}

constexpr auto rest_order = returned<Order, detail::rest_order_into>;
constexpr auto rest_fulfillment = returned<ShopifyFulfillment, detail::rest_fulfillment_into>;
constexpr auto rest_event = returned<TrackingEvent, detail::rest_event_into>;
constexpr auto graphql_order = returned<Order, detail::graphql_order_into>;

// The value of the wrapper member `key` when the document is {"key": ...} and has no id of its
// own, else the root: a bare webhook payload.
template <class T, class Read>
std::expected<T, Fault> wrapped_or_bare(Value root, std::string_view key, Read&& read) {
  if (root.is_object() && !detail::member(root, "id")) {
    std::size_t position = 0;
    for (const json_dom::Member field : root.members()) {
      if (field.key == key) {
        std::expected<T, Fault> result = read(field.value);
        if (!result) result.error().path.push_back({std::string(key), position, false});
        return result;
      }
      ++position;
    }
  }
  return read(root);
}

// The list at `key` of the document's root object.
template <class T, bool (*Into)(Value, T&, Fault&)>
std::expected<std::vector<T>, Fault> list_at(Value root, std::string_view key) {
  if (!root.is_object()) return std::unexpected(detail::wrong_type("an object", root));
  std::vector<T> items;
  bool found = false;
  Fault fault;
  const bool read = detail::each_member(root, fault, [&](std::string_view field_key, Value value) {
    if (field_key != key) return true;
    found = true;
    items.clear();
    // A list that is null says nothing about its records, which an empty one would.
    if (value.is_null()) return detail::fail(fault, detail::wrong_type("an array", value));
    return detail::each_in_list(
        value, fault, [&](Value element) { return Into(element, items.emplace_back(), fault); });
  });
  if (!read) return std::unexpected(std::move(fault));
  if (!found) return std::unexpected(detail::missing("no \"" + std::string(key) + "\" list"));
  return items;
}

}  // namespace

std::expected<Order, ReadError> read_order(std::string_view json) {
  return read_document<Order>(
      json, [](Value root) { return wrapped_or_bare<Order>(root, "order", rest_order); });
}

std::expected<std::vector<Order>, ReadError> read_orders(std::string_view json) {
  return read_document<std::vector<Order>>(
      json, [](Value root) { return list_at<Order, detail::rest_order_into>(root, "orders"); });
}

std::expected<ShopifyFulfillment, ReadError> read_fulfillment(std::string_view json) {
  return read_document<ShopifyFulfillment>(json, [](Value root) {
    return wrapped_or_bare<ShopifyFulfillment>(root, "fulfillment", rest_fulfillment);
  });
}

std::expected<std::vector<ShopifyFulfillment>, ReadError> read_fulfillments(std::string_view json) {
  return read_document<std::vector<ShopifyFulfillment>>(json, [](Value root) {
    return list_at<ShopifyFulfillment, detail::rest_fulfillment_into>(root, "fulfillments");
  });
}

std::expected<std::vector<TrackingEvent>, ReadError> read_fulfillment_events(
    std::string_view json) {
  return read_document<std::vector<TrackingEvent>>(
      json, [](Value root) -> std::expected<std::vector<TrackingEvent>, Fault> {
        if (detail::member(root, "fulfillment_events")) {
          return list_at<TrackingEvent, detail::rest_event_into>(root, "fulfillment_events");
        }
        auto event = wrapped_or_bare<TrackingEvent>(root, "fulfillment_event", rest_event);
        if (!event) return std::unexpected(event.error());
        return std::vector<TrackingEvent>{std::move(*event)};
      });
}

std::expected<Order, ReadError> read_graphql_order(std::string_view json) {
  return read_document<Order>(json, [](Value root) -> std::expected<Order, Fault> {
    if (detail::member(root, "data")) {
      // A whole response: {"data": {"order": {...}}}.
      std::size_t position = 0;
      for (const json_dom::Member field : root.members()) {
        if (field.key == "data") {
          auto order = wrapped_or_bare<Order>(field.value, "order", graphql_order);
          if (!order) order.error().path.push_back({"data", position, false});
          return order;
        }
        ++position;
      }
    }
    return wrapped_or_bare<Order>(root, "order", graphql_order);
  });
}

}  // namespace service::sync::shopify_json
