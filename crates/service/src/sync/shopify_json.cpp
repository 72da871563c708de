// simdjson's DOM parser reads every payload: it checks the whole document (structure, UTF-8,
// numbers, depth) before any field is looked at, so a record is only ever built from a sound
// document, and it keeps integers as exact 64-bit values. It does not say where a document went
// wrong; json_scan finds that on the error path only.
#include "service/sync/shopify_json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ostream>
#include <sstream>
#include <utility>

#include "debug_format.hpp"
#include "sync/json_scan.hpp"
#include "sync/shopify_json_detail.hpp"

namespace service::sync::shopify_json {

namespace detail {

namespace dom = simdjson::dom;

namespace {

// The three numeric types share one phrase, so a quantity of 2.5 is reported as "expected an
// integer quantity, found a number".
std::string_view type_name(dom::element value) {
  switch (value.type()) {
    case dom::element_type::ARRAY: return "an array";
    case dom::element_type::OBJECT: return "an object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: return "a number";
    case dom::element_type::STRING: return "a string";
    case dom::element_type::BOOL: return "a boolean";
    case dom::element_type::NULL_VALUE: return "null";
  }
  return "a value";
}

// The path starts empty: the code that finds a fault does not know where its value sits, and
// each_member and each_element add the steps while the fault travels back up.
Fault wrong_type(std::string_view expected, dom::element value) {
  return Fault{ReadErrorKind::WrongType,
               "expected " + std::string(expected) + ", found " + std::string(type_name(value)),
               {}};
}

// `what` is the whole message, not just a field name. The fault points at the object that lacks
// the field, since there is no member to name.
Fault missing(std::string_view what) {
  return Fault{ReadErrorKind::MissingField, std::string(what), {}};
}

// Whether a member's key is `name`: the length first, then bytes compared inline, as a call to
// memcmp for every key tried costs more than the comparison.
template <std::size_t N>
inline bool is_key(std::string_view key, const char (&name)[N]) {
  // N counts the array's closing null, so "id" has N = 3 and two bytes are compared. The length
  // test has to come first, or memcmp could read past a shorter key.
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// Calls `visit(key, value)` for every member, in order; a fault names its member.
template <class Visit>
std::optional<Fault> each_member(dom::object object, Visit&& visit) {
  std::size_t position = 0;
  for (const dom::key_value_pair member : object) {
    // The innermost walk pushes its step first and each outer walk adds its own after it, so the
    // path runs from leaf to root; to_read_error reads it backwards.
    if (std::optional<Fault> fault = visit(member.key, member.value)) {
      fault->path.push_back({std::string(member.key), position, false});
      return fault;
    }
    // Counts members the visitor ignores as well, because json_scan::locate finds the member again
    // by its place in the text.
    ++position;
  }
  return std::nullopt;
}

// The same for a value known to be an object.
template <class Visit>
std::optional<Fault> each_member(dom::element object, Visit&& visit) {
  // value_unsafe skips simdjson's error check, so the caller must have tested is_object first.
  return each_member(object.get_object().value_unsafe(), std::forward<Visit>(visit));
}

// Works like each_member, but its path step has no key and is marked as an index, which
// to_read_error prints as [2] rather than .name.
template <class Visit>
std::optional<Fault> each_element(dom::array array, Visit&& visit) {
  std::size_t position = 0;
  for (const dom::element element : array) {
    if (std::optional<Fault> fault = visit(element)) {
      fault->path.push_back({{}, position, true});
      return fault;
    }
    ++position;
  }
  return std::nullopt;
}

// A list that must be an array; null is an empty one.
template <class Visit>
std::optional<Fault> each_in_list(dom::element value, Visit&& visit) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) return wrong_type("an array", value);
  return each_element(value.get_array().value_unsafe(), visit);
}

// A GraphQL list: a plain array, or a connection with `nodes` or `edges { node }`; null is empty.
template <class Visit>
std::optional<Fault> each_node(dom::element value, Visit&& visit) {
  if (value.is_null()) return std::nullopt;
  if (value.is_array()) return each_element(value.get_array().value_unsafe(), visit);
  if (!value.is_object()) return wrong_type("a list or a connection", value);
  // A connection is walked as an ordinary object: members other than these two, such as pageInfo,
  // are passed over, and one with neither gives no elements and no fault.
  return each_member(
      value.get_object().value_unsafe(), [&](std::string_view key, dom::element field) {
        if (is_key(key, "nodes")) return each_in_list(field, visit);
        if (is_key(key, "edges")) {
          return each_in_list(field, [&](dom::element edge) -> std::optional<Fault> {
            if (!edge.is_object()) return wrong_type("an edge object", edge);
            return each_member(edge.get_object().value_unsafe(),
                               [&](std::string_view edge_key, dom::element node) {
                                 return is_key(edge_key, "node") ? visit(node) : std::nullopt;
                               });
          });
        }
        return std::optional<Fault>{};
      });
}

// An id of the REST API: a non-negative integer, read exactly.
std::expected<std::uint64_t, Fault> rest_id(dom::element value) {
  // Taking the unsigned form keeps ids above the signed 64-bit range. A string, a null or a number
  // with a fraction is refused by the last return.
  if (value.is_uint64()) return value.get_uint64().value_unsafe();
  if (value.is_int64()) {
    if (const std::int64_t signed_value = value.get_int64().value_unsafe(); signed_value >= 0) {
      return static_cast<std::uint64_t>(signed_value);
    }
    return std::unexpected(
        Fault{ReadErrorKind::WrongType, "expected an id, found a negative number", {}});
  }
  return std::unexpected(wrong_type("an integer id", value));
}

// Puts a numeric REST id into the form GraphQL uses, so records from both sources carry the same
// ids: "Product" and 7 give the common prefix followed by Product/7.
std::string global_id(std::string_view type, std::uint64_t id) {
  return "gid://shopify/" + std::string(type) + "/" + std::to_string(id);
}

// Whether `id` starts "gid://shopify/<type>/".
bool is_global_id_of(std::string_view id, std::string_view type) {
  constexpr std::string_view kPrefix = "gid://shopify/";
  // The size test makes the index in the last term valid. The slash has to be checked too,
  // otherwise a FulfillmentEvent id would pass as a Fulfillment one.
  return id.size() >= kPrefix.size() + type.size() + 1 && id.starts_with(kPrefix) &&
         id.substr(kPrefix.size(), type.size()) == type && id[kPrefix.size() + type.size()] == '/';
}

// A GraphQL id: a text; a global id such as "gid://shopify/Order/1" where a type is given. The
// text is checked in place and copied once, into the record's own string.
std::expected<std::string_view, Fault> graphql_id_text(dom::element value,
                                                       std::string_view type = {}) {
  std::string_view id;
  if (value.get_string().get(id) != simdjson::SUCCESS) {
    return std::unexpected(wrong_type("a global id", value));
  }
  if (!type.empty() && !is_global_id_of(id, type)) {
    return std::unexpected(
        Fault{ReadErrorKind::WrongType,
              "expected a " + std::string(type) + " global id, found \"" + std::string(id) + "\"",
              {}});
  }
  // The view points into the parser's own buffer, so callers copy it before that parser reads
  // another document or is destroyed.
  return id;
}

// A text field that the service only displays or keeps: null is absent, a number or boolean is
// kept as its JSON text, and an object or array (a shape Shopify may send in a later version) is
// skipped.
std::optional<std::string> loose_text(dom::element value) {
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
  // An object or array must be caught before minify, which would otherwise turn the whole subtree
  // into text.
  if (value.is_null() || value.is_object() || value.is_array()) return std::nullopt;
  return simdjson::minify(value);
}

// The same into `out`, reusing its storage: the text is copied once, straight into the record.
void assign_loose_text(dom::element value, std::optional<std::string>& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    // loose_text gives none for null, an object or an array, so a value left in `out` by an
    // earlier record is cleared and does not carry over into this one.
    out = loose_text(value);
  } else if (out) {
    // assign can keep the string's capacity, which saves an allocation when one record is filled
    // again and again.
    out->assign(text);
  } else {
    out.emplace(text);
  }
}

// The same for a text that is empty when absent.
void assign_loose_text(dom::element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) {
    out.assign(text);
  } else {
    out = loose_text(value).value_or("");
  }
}

// Refuses null, strings and numbers with a fraction such as 2.0; zero and negative integers pass.
std::expected<std::int64_t, Fault> quantity(dom::element value) {
  if (value.is_int64()) return value.get_int64().value_unsafe();
  return std::unexpected(wrong_type("an integer quantity", value));
}

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    // Changes A to Z and leaves all other bytes alone, so the result does not depend on the locale
    // and UTF-8 sequences stay whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// A displayStatus in REST's shipment_status spelling; none for the values that describe the
// fulfillment itself, for which REST sends null.
std::optional<std::string> shipment_status_of(dom::element display_status) {
  std::string_view text;
  // Owns the text of a number or boolean, as `text` is just a view; it has to outlive the
  // comparisons below.
  std::optional<std::string> other;
  if (display_status.get_string().get(text) != simdjson::SUCCESS) {
    other = loose_text(display_status);
    if (!other) return std::nullopt;
    text = *other;
  }
  for (std::string_view not_shipment :
       {"FULFILLED", "MARKED_AS_FULFILLED", "CANCELED", "SUBMITTED"}) {
    if (text == not_shipment) return std::nullopt;
  }
  // What is left is lowered: OUT_FOR_DELIVERY becomes out_for_delivery.
  return lower_ascii(text);
}

// The space goes in just when both parts are present, so a lone first or last name comes back
// unpadded. With neither the result is none, which lets graphql_order_into fall back to
// displayName.
std::optional<std::string> joined_name(const std::optional<std::string>& first,
                                       const std::optional<std::string>& last) {
  if (!first && !last) return std::nullopt;
  if (!first) return last;
  if (!last) return first;
  return *first + " " + *last;
}

// ---------------------------------------------------------------------------------------------
// REST

std::expected<LineItem, Fault> rest_line_item(dom::element value) {
  // Members may come in any order and unknown keys are ignored, so the check for a required id
  // waits until the walk is over.
  if (!value.is_object()) return std::unexpected(wrong_type("a line item object", value));
  LineItem item;
  // Optional, so that a missing id can be told from an id of 0.
  std::optional<std::uint64_t> id;
  auto fault =
      each_member(value, [&](std::string_view key, dom::element field) -> std::optional<Fault> {
        if (is_key(key, "id")) {
          auto read = rest_id(field);
          if (!read) return read.error();
          id = *read;
        } else if (is_key(key, "product_id")) {
          if (field.is_null()) {
            // A null product is normal and leaves the item without one; any other value that is
            // not an id is a fault.
            item.product_id.reset();
          } else {
            auto read = rest_id(field);
            if (!read) return read.error();
            item.product_id = global_id("Product", *read);
          }
        } else if (is_key(key, "title")) {
          item.title = loose_text(field).value_or("");
        } else if (is_key(key, "quantity")) {
          auto read = quantity(field);
          if (!read) return read.error();
          item.quantity = *read;
        }
        return std::nullopt;
      });
  if (fault) return std::unexpected(*fault);
  if (!id) return std::unexpected(missing("a line item without an id"));
  item.id = global_id("LineItem", *id);
  return item;
}

// Keeps just the product ids of the line items. Each item is still read in full by rest_line_item,
// so one without an id or with a bad quantity fails the whole fulfillment.
std::expected<ShopifyFulfillment, Fault> rest_fulfillment_object(dom::element value) {
  if (!value.is_object()) return std::unexpected(wrong_type("a fulfillment object", value));
  ShopifyFulfillment fulfillment;
  std::optional<std::uint64_t> id;
  auto fault =
      each_member(value, [&](std::string_view key, dom::element field) -> std::optional<Fault> {
        if (is_key(key, "id")) {
          auto read = rest_id(field);
          if (!read) return read.error();
          id = *read;
        } else if (is_key(key, "status")) {
          fulfillment.status = loose_text(field).value_or("");
        } else if (is_key(key, "shipment_status")) {
          // Stays none for null, whereas status above becomes an empty string: the two fields
          // treat absence differently.
          fulfillment.shipment_status = loose_text(field);
        } else if (is_key(key, "line_items")) {
          // Clearing first means a repeated line_items member replaces the earlier list instead of
          // adding to it.
          fulfillment.product_ids.clear();
          return each_in_list(field, [&](dom::element element) -> std::optional<Fault> {
            auto item = rest_line_item(element);
            if (!item) return item.error();
            // Items without a product add nothing and repeats are kept, so the list can be shorter
            // than the line items and can hold an id twice.
            if (item->product_id) fulfillment.product_ids.push_back(*item->product_id);
            return std::nullopt;
          });
        }
        return std::nullopt;
      });
  if (fault) return std::unexpected(*fault);
  if (!id) return std::unexpected(missing("a fulfillment without an id"));
  fulfillment.id = global_id("Fulfillment", *id);
  return fulfillment;
}

// Gathers into locals and writes to `order` after the walk has succeeded, so a fault leaves the
// customer fields as they were. The name parts can also come in either order.
std::optional<Fault> rest_customer(dom::element value, Order& order) {
  // An empty customer sometimes comes as [] or is missing: no customer.
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> first;
  std::optional<std::string> last;
  std::optional<std::string> id;
  auto fault =
      each_member(value, [&](std::string_view key, dom::element field) -> std::optional<Fault> {
        if (is_key(key, "id")) {
          // A null id is accepted here, unlike in an order or a line item: the name may still be
          // used without one.
          if (field.is_null()) return std::nullopt;
          auto read = rest_id(field);
          if (!read) return read.error();
          id = global_id("Customer", *read);
        } else if (is_key(key, "first_name")) {
          first = loose_text(field);
        } else if (is_key(key, "last_name")) {
          last = loose_text(field);
        }
        return std::nullopt;
      });
  if (fault) return fault;
  order.customer_id = std::move(id);
  order.customer_name = joined_name(first, last);
  return std::nullopt;
}

std::expected<TrackingEvent, Fault> rest_event_object(dom::element value) {
  if (!value.is_object()) return std::unexpected(wrong_type("a fulfillment event object", value));
  TrackingEvent event;
  std::optional<std::uint64_t> id;
  auto fault =
      each_member(value, [&](std::string_view key, dom::element field) -> std::optional<Fault> {
        if (is_key(key, "id")) {
          auto read = rest_id(field);
          if (!read) return read.error();
          id = *read;
        } else if (is_key(key, "status")) {
          event.state = loose_text(field).value_or("");
        }
        return std::nullopt;
      });
  if (fault) return std::unexpected(*fault);
  if (!id) return std::unexpected(missing("a fulfillment event without an id"));
  event.id = global_id("FulfillmentEvent", *id);
  return event;
}

// ---------------------------------------------------------------------------------------------
// GraphQL

// A lineItem's `product { id }` into `id`; none for a custom or deleted product.
std::optional<Fault> graphql_product_id(dom::element product, std::optional<std::string>& id) {
  // Comes before the type test, so a null product, or one without an id, does not leave an earlier
  // item's product behind.
  id.reset();
  if (!product.is_object()) return std::nullopt;
  return each_member(product,
                     [&](std::string_view key, dom::element field) -> std::optional<Fault> {
                       if (!is_key(key, "id")) return std::nullopt;
                       auto read = graphql_id_text(field, "Product");
                       if (!read) return read.error();
                       id.emplace(*read);
                       return std::nullopt;
                     });
}

// A FulfillmentLineItem node: the product of its lineItem.
std::expected<std::optional<std::string>, Fault> graphql_fulfillment_line_item(dom::element node) {
  // The result has two layers: an error is a malformed node, while success with none is an item
  // that has no product. A null or missing lineItem counts as the second.
  if (!node.is_object()) return std::unexpected(wrong_type("a fulfillment line item object", node));
  std::optional<std::string> product_id;
  auto fault =
      each_member(node, [&](std::string_view key, dom::element field) -> std::optional<Fault> {
        if (!is_key(key, "lineItem") || !field.is_object()) return std::nullopt;
        return each_member(
            field, [&](std::string_view item_key, dom::element item_field) -> std::optional<Fault> {
              if (!is_key(item_key, "product")) return std::nullopt;
              return graphql_product_id(item_field, product_id);
            });
      });
  if (fault) return std::unexpected(*fault);
  return product_id;
}

}  // namespace

// Fills the caller's item in place. Fields the node does not mention keep what they held, and
// after a fault the item may be half updated, so its contents count just when no fault is
// returned.
std::optional<Fault> graphql_line_item_into(dom::element node, LineItem& item) {
  if (!node.is_object()) return wrong_type("a line item object", node);
  bool has_id = false;
  auto fault =
      each_member(node, [&](std::string_view key, dom::element field) -> std::optional<Fault> {
        if (is_key(key, "id")) {
          auto read = graphql_id_text(field, "LineItem");
          if (!read) return read.error();
          item.id.assign(*read);
          // item.id cannot show whether this node had an id, as it may still hold the one from an
          // earlier call.
          has_id = true;
        } else if (is_key(key, "product")) {
          return graphql_product_id(field, item.product_id);
        } else if (is_key(key, "title")) {
          assign_loose_text(field, item.title);
        } else if (is_key(key, "quantity")) {
          auto read = quantity(field);
          if (!read) return read.error();
          item.quantity = *read;
        }
        return std::nullopt;
      });
  if (fault) return fault;
  if (!has_id) return missing("a line item without an id");
  return std::nullopt;
}

std::expected<LineItem, Fault> graphql_line_item(dom::element node) {
  LineItem item;
  if (std::optional<Fault> fault = graphql_line_item_into(node, item)) {
    return std::unexpected(std::move(*fault));
  }
  return item;
}

// Brings a GraphQL fulfillment to the same record as rest_fulfillment_object: statuses are lowered
// and displayStatus is translated to shipment_status. The id is copied as sent once its type is
// checked.
std::expected<ShopifyFulfillment, Fault> graphql_fulfillment(dom::element node) {
  if (!node.is_object()) return std::unexpected(wrong_type("a fulfillment object", node));
  ShopifyFulfillment fulfillment;
  bool has_id = false;
  auto fault =
      each_member(node, [&](std::string_view key, dom::element field) -> std::optional<Fault> {
        if (is_key(key, "id")) {
          auto read = graphql_id_text(field, "Fulfillment");
          if (!read) return read.error();
          fulfillment.id.assign(*read);
          has_id = true;
        } else if (is_key(key, "status")) {
          std::string_view text;
          if (field.get_string().get(text) == simdjson::SUCCESS) {
            fulfillment.status = lower_ascii(text);
          } else {
            fulfillment.status = lower_ascii(loose_text(field).value_or(""));
          }
        } else if (is_key(key, "displayStatus")) {
          fulfillment.shipment_status = shipment_status_of(field);
        } else if (is_key(key, "fulfillmentLineItems")) {
          fulfillment.product_ids.clear();
          return each_node(field, [&](dom::element item) -> std::optional<Fault> {
            auto product = graphql_fulfillment_line_item(item);
            if (!product) return product.error();
            if (*product) fulfillment.product_ids.push_back(std::move(**product));
            return std::nullopt;
          });
        }
        return std::nullopt;
      });
  if (fault) return std::unexpected(*fault);
  if (!has_id) return std::unexpected(missing("a fulfillment without an id"));
  return fulfillment;
}

// Makes the reader above callable from outside this source file, as the function itself sits in an
// unnamed namespace.
std::expected<std::optional<std::string>, Fault> graphql_fulfillment_line_item_product(
    dom::element node) {
  return graphql_fulfillment_line_item(node);
}

// Updates the caller's order so that its strings and lists can be reused from one record to the
// next. A member absent from the node leaves its field untouched, except customer_name, which is
// set anew on each success. After a fault the order may hold a mix of old and new values.
std::optional<Fault> graphql_order_into(dom::element node, Order& order) {
  if (!node.is_object()) return wrong_type("an order object", node);
  bool has_id = false;
  std::optional<std::string> first;
  std::optional<std::string> last;
  std::optional<std::string> display_name;
  auto fault =
      each_member(node, [&](std::string_view key, dom::element field) -> std::optional<Fault> {
        if (is_key(key, "id")) {
          auto read = graphql_id_text(field, "Order");
          if (!read) return read.error();
          // graphql_id_text has checked this 20-byte prefix, so substr cannot start past the end.
          constexpr std::size_t kPrefix = std::string_view("gid://shopify/Order/").size();
          std::string_view digits = read->substr(kPrefix);
          // Cuts at the first non-digit: 123?x=1 gives 123. When all are digits the search returns
          // npos and substr keeps the whole.
          digits = digits.substr(0, digits.find_first_not_of("0123456789"));
          std::uint64_t numeric = 0;
          const auto parsed =
              std::from_chars(digits.data(), digits.data() + digits.size(), numeric);
          // Empty covers an id with nothing or a letter after the prefix; from_chars reports a
          // number above 18446744073709551615 through ec.
          if (digits.empty() || parsed.ec != std::errc{}) {
            return Fault{ReadErrorKind::WrongType,
                         "expected an Order global id with a 64-bit number, found \"" +
                             std::string(*read) + "\"",
                         {}};
          }
          // The prefix and the digits, without what may follow them.
          order.id.assign(read->data(), kPrefix + digits.size());
          order.numeric_id = numeric;
          has_id = true;
        } else if (is_key(key, "name")) {
          assign_loose_text(field, order.name);
        } else if (is_key(key, "email")) {
          assign_loose_text(field, order.email);
        } else if (is_key(key, "customer")) {
          // Reset before the type test, so that a null customer also removes the id of the record
          // read before.
          order.customer_id.reset();
          if (!field.is_object()) return std::nullopt;
          return each_member(
              field,
              [&](std::string_view customer_key, dom::element value) -> std::optional<Fault> {
                if (is_key(customer_key, "id")) {
                  auto read = graphql_id_text(value, "Customer");
                  if (!read) return read.error();
                  order.customer_id.emplace(*read);
                } else if (is_key(customer_key, "firstName")) {
                  assign_loose_text(value, first);
                } else if (is_key(customer_key, "lastName")) {
                  assign_loose_text(value, last);
                } else if (is_key(customer_key, "displayName")) {
                  assign_loose_text(value, display_name);
                }
                return std::nullopt;
              });
        } else if (is_key(key, "lineItems")) {
          order.line_items.clear();
          return each_node(field, [&](dom::element item) -> std::optional<Fault> {
            auto read = graphql_line_item(item);
            if (!read) return read.error();
            order.line_items.push_back(std::move(*read));
            return std::nullopt;
          });
        } else if (is_key(key, "fulfillments")) {
          order.fulfillments.clear();
          return each_node(field, [&](dom::element item) -> std::optional<Fault> {
            auto read = graphql_fulfillment(item);
            if (!read) return read.error();
            order.fulfillments.push_back(std::move(*read));
            return std::nullopt;
          });
        } else if (is_key(key, "updatedAt")) {
          assign_loose_text(field, order.updated_at);
        } else if (is_key(key, "cancelledAt")) {
          // A null here clears the time left by an earlier order; without that a live order would
          // look cancelled.
          assign_loose_text(field, order.cancelled_at);
        }
        return std::nullopt;
      });
  if (fault) return fault;
  if (!has_id) return missing("an order without an id");
  // Assigned even when the order has no customer, which clears an old name. displayName counts
  // just when both parts are absent: a first name Ann alone gives Ann.
  order.customer_name = joined_name(first, last);
  if (!order.customer_name) order.customer_name = std::move(display_name);
  return std::nullopt;
}

std::expected<Order, Fault> graphql_order(dom::element node) {
  Order order;
  if (std::optional<Fault> fault = graphql_order_into(node, order)) {
    return std::unexpected(std::move(*fault));
  }
  return order;
}

// Numeric ids in the payload are turned into global ids, so the result has the same form as one
// from graphql_order. Each nested list stops at its first bad element, and that fault fails the
// whole order.
std::expected<Order, Fault> rest_order(dom::element value) {
  if (!value.is_object()) return std::unexpected(wrong_type("an order object", value));
  Order order;
  std::optional<std::uint64_t> id;
  auto fault =
      each_member(value, [&](std::string_view key, dom::element field) -> std::optional<Fault> {
        if (is_key(key, "id")) {
          auto read = rest_id(field);
          if (!read) return read.error();
          id = *read;
        } else if (is_key(key, "name")) {
          order.name = loose_text(field);
        } else if (is_key(key, "email")) {
          order.email = loose_text(field);
        } else if (is_key(key, "customer")) {
          return rest_customer(field, order);
        } else if (is_key(key, "line_items")) {
          order.line_items.clear();
          return each_in_list(field, [&](dom::element element) -> std::optional<Fault> {
            auto item = rest_line_item(element);
            if (!item) return item.error();
            order.line_items.push_back(std::move(*item));
            return std::nullopt;
          });
        } else if (is_key(key, "fulfillments")) {
          order.fulfillments.clear();
          return each_in_list(field, [&](dom::element element) -> std::optional<Fault> {
            auto fulfillment = rest_fulfillment_object(element);
            if (!fulfillment) return fulfillment.error();
            order.fulfillments.push_back(std::move(*fulfillment));
            return std::nullopt;
          });
        } else if (is_key(key, "updated_at")) {
          order.updated_at = loose_text(field);
        } else if (is_key(key, "cancelled_at")) {
          order.cancelled_at = loose_text(field);
        }
        return std::nullopt;
      });
  if (fault) return std::unexpected(*fault);
  if (!id) return std::unexpected(missing("an order without an id"));
  order.id = global_id("Order", *id);
  order.numeric_id = *id;
  return order;
}

// Turns the leaf-to-root steps into readable text and a byte offset. For a bad quantity the steps
// quantity, 1, line_items, 0, orders come out as orders[0].line_items[1].quantity. `text` must be
// the document the fault came from, as the positions are looked up in it.
ReadError to_read_error(std::string_view text, const Fault& fault) {
  ReadError error{fault.kind, fault.detail, {}, 0, std::nullopt, std::nullopt};
  std::vector<std::size_t> positions;
  for (auto step = fault.path.rbegin(); step != fault.path.rend(); ++step) {
    positions.push_back(step->position);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + std::string.
    if (step->index) {
      error.path.append(1, '[').append(std::to_string(step->position)).append(1, ']');
    } else {
      if (!error.path.empty()) error.path.append(1, '.');
      error.path.append(step->key);
    }
  }
  // Positions lead the search, not keys, so escapes in keys and repeated keys cause no trouble. An
  // empty path gives the offset of the root value, past any leading white space.
  error.offset = json_scan::locate(text, positions).value_or(0);
  return error;
}

ReadError parse_error(std::string_view text, int simdjson_code) {
  if (auto failure = json_scan::find_failure(text, kMaxDepth)) {
    // Indexed by Problem's numeric value, so the entries have to stay in the order of that enum; a
    // new Problem needs an entry at the same place.
    static constexpr ReadErrorKind kKinds[] = {ReadErrorKind::Empty, ReadErrorKind::Syntax,
                                               ReadErrorKind::InvalidUtf8, ReadErrorKind::TooDeep,
                                               ReadErrorKind::NumberTooLarge};
    return ReadError{kKinds[static_cast<int>(failure->problem)],
                     failure->detail,
                     {},
                     failure->offset,
                     std::nullopt,
                     std::nullopt};
  }
  // The parser refused what the scan let through: keep the parser's own words.
  return ReadError{ReadErrorKind::Syntax,
                   simdjson::error_message(static_cast<simdjson::error_code>(simdjson_code)),
                   {},
                   0,
                   std::nullopt,
                   std::nullopt};
}

Parser::Parser() : parser_(std::make_unique<dom::parser>()) {
  // The depth limit is fixed when the parser allocates; later growth keeps it.
  const simdjson::error_code allocated =
      parser_->allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kMaxDepth);
  (void)allocated;  // a parser that could not allocate reports it on its first parse
}
Parser::~Parser() = default;

// The last argument lets simdjson copy the text into a padded buffer of its own, so the caller's
// text needs no spare bytes. The element returned refers to the parser's memory and is valid until
// the next parse or the end of the parser.
std::expected<dom::element, ReadError> Parser::parse(std::string_view text) {
  auto parsed = parser_->parse(text.data(), text.size(), true);
  if (parsed.error() != simdjson::SUCCESS) {
    return std::unexpected(parse_error(text, static_cast<int>(parsed.error())));
  }
  return parsed.value_unsafe();
}

// Passing false reads the caller's buffer directly and saves the copy. simdjson may read past the
// end, so at least SIMDJSON_PADDING allocated bytes must follow the text.
std::expected<dom::element, ReadError> Parser::parse_padded(std::string_view text) {
  auto parsed = parser_->parse(text.data(), text.size(), false);
  if (parsed.error() != simdjson::SUCCESS) {
    return std::unexpected(parse_error(text, static_cast<int>(parsed.error())));
  }
  return parsed.value_unsafe();
}

// The object at `key` of `root` when root is an object that holds it.
std::optional<dom::element> member(dom::element root, std::string_view key) {
  if (!root.is_object()) return std::nullopt;
  // Any value type is returned, null too, so a key that is present with null still counts as
  // present.
  dom::element found;
  const dom::object object = root.get_object().value_unsafe();
  if (object.at_key(key).get(found) != simdjson::SUCCESS) return std::nullopt;
  return found;
}

}  // namespace detail

namespace {

using detail::Fault;
namespace dom = simdjson::dom;

// Parses `json` and reads it with `read`, which gets the root; faults become ReadErrors located
// in `json`.
template <class T, class Read>
std::expected<T, ReadError> read_document(std::string_view json, Read&& read) {
  // Lives until the function returns, because `root` points into it; `read` therefore has to copy
  // what it keeps into T.
  detail::Parser parser;
  auto root = parser.parse(json);
  if (!root) return std::unexpected(root.error());
  std::expected<T, Fault> result = read(*root);
  if (!result) return std::unexpected(detail::to_read_error(json, result.error()));
  return std::move(*result);
}

// The value of the wrapper member `key` when the document is {"key": ...} and has no id of its
// own, else the root: a bare webhook payload.
template <class T, class Read>
std::expected<T, Fault> wrapped_or_bare(dom::element root, std::string_view key, Read&& read) {
  // An id at the top marks a bare record, so {"id":1,"order":{}} is read as the root and
  // {"order":{"id":1}} is unwrapped.
  if (root.is_object() && !detail::member(root, "id")) {
    std::size_t position = 0;
    const dom::object root_object = root.get_object().value_unsafe();
    // Walks by hand and not through member, as the position is needed for the fault's path.
    for (const dom::key_value_pair field : root_object) {
      if (field.key == key) {
        std::expected<T, Fault> result = read(field.value);
        if (!result) result.error().path.push_back({std::string(key), position, false});
        return result;
      }
      ++position;
    }
  }
  // Without the wrapper the root goes to `read` whatever it is, and `read` reports a wrong type or
  // a missing id.
  return read(root);
}

// The list at `key` of the document's root object.
template <class T, class ReadOne>
std::expected<std::vector<T>, Fault> list_at(dom::element root, std::string_view key,
                                             ReadOne&& read_one) {
  if (!root.is_object()) return std::unexpected(detail::wrong_type("an object", root));
  std::vector<T> items;
  // Tells a missing list from an empty one: {"orders":[]} and {"orders":null} give an empty
  // vector, while {} is a MissingField.
  bool found = false;
  auto fault = detail::each_member(
      root, [&](std::string_view field_key, dom::element value) -> std::optional<Fault> {
        if (field_key != key) return std::nullopt;
        found = true;
        items.clear();
        return detail::each_in_list(value, [&](dom::element element) -> std::optional<Fault> {
          auto item = read_one(element);
          if (!item) return item.error();
          items.push_back(std::move(*item));
          return std::nullopt;
        });
      });
  if (fault) return std::unexpected(*fault);
  if (!found) return std::unexpected(detail::missing("no \"" + std::string(key) + "\" list"));
  return items;
}

}  // namespace

std::expected<Order, ReadError> read_order(std::string_view json) {
  return read_document<Order>(json, [](dom::element root) {
    return wrapped_or_bare<Order>(root, "order", detail::rest_order);
  });
}

// Unlike read_order it needs the wrapper: a bare array at the root is refused with "expected an
// object, found an array".
std::expected<std::vector<Order>, ReadError> read_orders(std::string_view json) {
  return read_document<std::vector<Order>>(
      json, [](dom::element root) { return list_at<Order>(root, "orders", detail::rest_order); });
}

std::expected<ShopifyFulfillment, ReadError> read_fulfillment(std::string_view json) {
  return read_document<ShopifyFulfillment>(json, [](dom::element root) {
    return wrapped_or_bare<ShopifyFulfillment>(root, "fulfillment",
                                               detail::rest_fulfillment_object);
  });
}

std::expected<std::vector<ShopifyFulfillment>, ReadError> read_fulfillments(std::string_view json) {
  return read_document<std::vector<ShopifyFulfillment>>(json, [](dom::element root) {
    return list_at<ShopifyFulfillment>(root, "fulfillments", detail::rest_fulfillment_object);
  });
}

std::expected<std::vector<TrackingEvent>, ReadError> read_fulfillment_events(
    std::string_view json) {
  return read_document<std::vector<TrackingEvent>>(
      json, [](dom::element root) -> std::expected<std::vector<TrackingEvent>, Fault> {
        // A present list wins, even an empty or null one. Otherwise the document is read as one
        // event, wrapped or bare, and returned as a vector of one, so callers handle both the same
        // way.
        if (detail::member(root, "fulfillment_events")) {
          return list_at<TrackingEvent>(root, "fulfillment_events", detail::rest_event_object);
        }
        auto event =
            wrapped_or_bare<TrackingEvent>(root, "fulfillment_event", detail::rest_event_object);
        if (!event) return std::unexpected(event.error());
        return std::vector<TrackingEvent>{std::move(*event)};
      });
}

std::expected<Order, ReadError> read_graphql_order(std::string_view json) {
  return read_document<Order>(json, [](dom::element root) -> std::expected<Order, Fault> {
    // Accepts three shapes: a response with data, an object with order, and a bare order. member
    // also finds a null, so {"data":null} goes this way and is reported as "expected an order
    // object, found null" at path data.
    if (root.is_object() && detail::member(root, "data")) {
      // A whole response: {"data": {"order": {...}}}.
      std::size_t position = 0;
      const dom::object root_object = root.get_object().value_unsafe();
      for (const dom::key_value_pair field : root_object) {
        if (field.key == "data") {
          auto order = wrapped_or_bare<Order>(field.value, "order", detail::graphql_order);
          // The inner call has already pushed "order", so adding "data" last makes the path print
          // as data.order.id.
          if (!order) order.error().path.push_back({"data", position, false});
          return order;
        }
        ++position;
      }
    }
    return wrapped_or_bare<Order>(root, "order", detail::graphql_order);
  });
}

// Copies the order's fields into the card and leaves the card's other fields as they are. For
// shipment_status, derive_shipment_projection gets the whole list of fulfillments.
void fill_card_from_order(const Order& order, db::sqlite::CardRow& card) {
  card.shopify_order_id = order.id;
  card.shopify_order_name = order.name;
  card.shopify_customer_id = order.customer_id;
  card.email = order.email;
  card.shipment_status =
      shopify_projection::derive_shipment_projection(order.fulfillments).shipment_status;
  card.product_names.clear();
  card.product_names.reserve(order.line_items.size());
  // One entry per line item in their order, empty titles and repeats included, so indexes match
  // line_items.
  for (const LineItem& item : order.line_items) card.product_names.push_back(item.title);
}

// ---------------------------------------------------------------------------------------------
// Debug forms and messages

std::ostream& operator<<(std::ostream& out, const LineItem& item) {
  service::detail::DebugStruct(out, "LineItem")
      .field("id", item.id)
      .field("product_id", item.product_id)
      .field("title", item.title)
      .field("quantity", item.quantity);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Order& order) {
  service::detail::DebugStruct(out, "Order")
      .field("id", order.id)
      .field("numeric_id", order.numeric_id)
      .field("name", order.name)
      .field("email", order.email)
      .field("customer_id", order.customer_id)
      .field("customer_name", order.customer_name)
      .field("line_items", order.line_items)
      .field("fulfillments", order.fulfillments)
      .field("updated_at", order.updated_at)
      .field("cancelled_at", order.cancelled_at);
  return out;
}

std::ostream& operator<<(std::ostream& out, ReadErrorKind kind) {
  // The switch has no default, which lets compilers warn when a new kind is not handled here; a
  // value outside the enum falls through and prints as its number.
  switch (kind) {
    case ReadErrorKind::Empty: return out << "Empty";
    case ReadErrorKind::Syntax: return out << "Syntax";
    case ReadErrorKind::InvalidUtf8: return out << "InvalidUtf8";
    case ReadErrorKind::TooDeep: return out << "TooDeep";
    case ReadErrorKind::NumberTooLarge: return out << "NumberTooLarge";
    case ReadErrorKind::WrongType: return out << "WrongType";
    case ReadErrorKind::MissingField: return out << "MissingField";
    case ReadErrorKind::UnknownParent: return out << "UnknownParent";
  }
  return out << "ReadErrorKind(" << static_cast<int>(kind) << ")";
}

std::string ReadError::message() const {
  std::string text;
  if (line) text += "line " + std::to_string(*line) + ", ";
  if (index) text += "order " + std::to_string(*index) + ", ";
  text += "byte " + std::to_string(offset) + ": ";
  if (!path.empty()) text += path + ": ";
  return text + detail;
}

std::ostream& operator<<(std::ostream& out, const ReadError& error) {
  service::detail::DebugStruct(out, "ReadError")
      .field("kind", error.kind)
      .field("detail", error.detail)
      .field("path", error.path)
      .field("offset", error.offset)
      .field("line", error.line)
      .field("index", error.index);
  return out;
}

std::ostream& operator<<(std::ostream& out, StreamFormat format) {
  // Any format other than RestOrders prints as BulkJsonLines, so a third one would need its own
  // branch.
  return out << (format == StreamFormat::RestOrders ? "RestOrders" : "BulkJsonLines");
}

}  // namespace service::sync::shopify_json
