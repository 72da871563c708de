// simdjson's DOM parser reads every payload: it checks the whole document (structure, UTF-8,
// numbers, depth) before any field is looked at, so a record is only ever built from a sound
// document, and it keeps integers as exact 64-bit values. The records are read off the parsed
// document through json_dom, over its public accessors. The parser does not say where a document
// went wrong; json_scan finds that on the error path only.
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

using json_dom::Type;
using json_dom::Value;

std::string_view type_name(Value value) {
  switch (value.type()) {
    case Type::Array: return "an array";
    case Type::Object: return "an object";
    case Type::Int64:
    case Type::Uint64:
    case Type::Double: return "a number";
    case Type::String: return "a string";
    case Type::True:
    case Type::False: return "a boolean";
    case Type::Null: return "null";
  }
  return "a value";
}

namespace {

Fault wrong_type(std::string_view expected, Value value) {
  return Fault{ReadErrorKind::WrongType,
               "expected " + std::string(expected) + ", found " + std::string(type_name(value)),
               {}};
}

Fault missing(std::string_view what) {
  return Fault{ReadErrorKind::MissingField, std::string(what), {}};
}

// `made` as the reader's fault; false, for the reader to return.
bool fail(Fault& fault, Fault made) {
  fault = std::move(made);
  return false;
}

// Calls `visit(key, value)` for every member, in order, until one returns false; the fault that
// it set is then named by its member.
template <class Visit>
bool each_member(Value object, Fault& fault, Visit&& visit) {
  std::size_t position = 0;
  for (const json_dom::Member member : object.members()) {
    if (!visit(member.key, member.value)) [[unlikely]] {
      fault.path.push_back({std::string(member.key), position, false});
      return false;
    }
    ++position;
  }
  return true;
}

template <class Visit>
bool each_element(Value array, Fault& fault, Visit&& visit) {
  std::size_t position = 0;
  for (const Value element : array.elements()) {
    if (!visit(element)) [[unlikely]] {
      fault.path.push_back({{}, position, true});
      return false;
    }
    ++position;
  }
  return true;
}

// A list that must be an array; null is an empty one.
template <class Visit>
bool each_in_list(Value value, Fault& fault, Visit&& visit) {
  if (value.is_null()) return true;
  if (!value.is_array()) return fail(fault, wrong_type("an array", value));
  return each_element(value, fault, visit);
}

// A GraphQL list: a plain array, or a connection with `nodes` or `edges { node }`; null is empty.
template <class Visit>
bool each_node(Value value, Fault& fault, Visit&& visit) {
  if (value.is_null()) return true;
  if (value.is_array()) return each_element(value, fault, visit);
  if (!value.is_object()) return fail(fault, wrong_type("a list or a connection", value));
  return each_member(value, fault, [&](std::string_view key, Value field) {
    if (equals(key, "nodes")) return each_in_list(field, fault, visit);
    if (!equals(key, "edges")) return true;
    return each_in_list(field, fault, [&](Value edge) {
      if (!edge.is_object()) return fail(fault, wrong_type("an edge object", edge));
      return each_member(edge, fault, [&](std::string_view edge_key, Value node) {
        return !equals(edge_key, "node") || visit(node);
      });
    });
  });
}

// An id of the REST API: a non-negative integer, read exactly.
bool rest_id(Value value, std::uint64_t& id, Fault& fault) {
  if (value.type() == Type::Uint64) {
    id = value.uint64_unchecked();
    return true;
  }
  if (value.type() == Type::Int64) {
    const std::int64_t signed_value = value.int64_unchecked();
    if (signed_value >= 0) {
      id = static_cast<std::uint64_t>(signed_value);
      return true;
    }
    return fail(fault, {ReadErrorKind::WrongType, "expected an id, found a negative number", {}});
  }
  return fail(fault, wrong_type("an integer id", value));
}

// "gid://shopify/<type>/<id>" into `out`, built in place.
void assign_global_id(std::string& out, std::string_view type, std::uint64_t id) {
  char digits[20];
  const std::to_chars_result written = std::to_chars(std::begin(digits), std::end(digits), id);
  const auto length = static_cast<std::size_t>(written.ptr - digits);
  out.assign("gid://shopify/").append(type).append(1, '/').append(digits, length);
}

// A GraphQL global id of `type` ("gid://shopify/Order/1"), as the parsed document's own text,
// checked in place, so that it is copied once, into the record's own string. Its number is
// Shopify's id: digits only, within 64 bits; text after them would let two ids read as one.
template <std::size_t N>
bool global_id_text(Value value, const char (&type)[N], std::string_view& id, Fault& fault,
                    std::uint64_t* number = nullptr) {
  if (!value.get_string(id)) {
    return fail(fault, wrong_type("a global id", value));
  }
  constexpr std::size_t kPrefix = std::string_view("gid://shopify/").size() + N;
  std::uint64_t numeric = 0;
  const char* const first = id.data() + std::min(kPrefix, id.size());
  const char* const last = id.data() + id.size();
  const bool digits_only =
      first != last && std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; });
  // An order's id is its card's, so it has one spelling only: no leading zeros, no 0.
  const bool canonical = std::string_view(type) != "Order" || (digits_only && *first != '0');
  if (!is_global_id_of(id, type)) [[unlikely]] {
    return fail(
        fault, {ReadErrorKind::WrongType,
                "expected a " + std::string(type) + " global id, found \"" + std::string(id) + "\"",
                {}});
  }
  if (!digits_only || !canonical || std::from_chars(first, last, numeric).ec != std::errc{})
      [[unlikely]] {
    const std::string article = type[0] == 'O' ? "an " : "a ";
    return fail(fault, {ReadErrorKind::WrongType,
                        "expected " + article + std::string(type) +
                            " global id with a 64-bit number, found \"" + std::string(id) + "\"",
                        {}});
  }
  if (number != nullptr) *number = numeric;
  return true;
}

// A second "id" member would leave which record the object is to the member order.
bool second_id(Fault& fault) {
  return fail(fault, {ReadErrorKind::WrongType, "a second \"id\" member", {}});
}

// A loose text is a text field that the service only displays or keeps: null is absent, a number
// or boolean is kept as its JSON text, and an object or array (a shape Shopify may send in a later
// version) is skipped. LooseView reads one where it lies: a view of the parsed document's own
// text, or of `storage` for a number or boolean written out as JSON; valid while the document is.
struct LooseView {
  std::optional<std::string_view> text;
  std::string storage;

  // Inline for a string, as Shopify sends these fields, and a call for anything else: the
  // readers' loops call this for most members they keep.
  void read(Value value) {
    std::string_view view;
    if (value.get_string(view)) [[likely]] {
      text = view;
    } else {
      read_other(value);
    }
  }

  [[gnu::noinline]] void read_other(Value value) {
    if (value.is_null() || value.is_object() || value.is_array()) {
      text.reset();
    } else {
      storage = value.scalar_text();
      text = storage;
    }
  }
};

// A loose text as a string of its own.
std::optional<std::string> loose_text(Value value) {
  LooseView read;
  read.read(value);
  if (!read.text) return std::nullopt;
  return std::string(*read.text);
}

// A loose text into `out`, reusing its storage: the text is copied once, straight into the
// record.
void assign_loose_text(Value value, std::optional<std::string>& out) {
  LooseView read;
  read.read(value);
  if (!read.text) {
    out.reset();
  } else if (out) {
    out->assign(*read.text);
  } else {
    out.emplace(*read.text);
  }
}

// The same for a text that is empty when absent.
void assign_loose_text(Value value, std::string& out) {
  LooseView read;
  read.read(value);
  out.assign(read.text.value_or(std::string_view()));
}

bool quantity(Value value, std::int64_t& out, Fault& fault) {
  if (value.type() != Type::Int64) {
    return fail(fault, wrong_type("an integer quantity", value));
  }
  out = value.int64_unchecked();
  return true;
}

// `text` into `out` in lower case (ASCII letters only: enum values), reusing out's storage.
void assign_lower_ascii(std::string_view text, std::string& out) {
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// A displayStatus in REST's shipment_status spelling, into `out`; none for the values that
// describe the fulfillment itself, for which REST sends null.
void assign_shipment_status(Value display_status, std::optional<std::string>& out) {
  LooseView read;
  read.read(display_status);
  const std::optional<std::string_view>& text = read.text;
  if (!text || equals(*text, "FULFILLED") || equals(*text, "MARKED_AS_FULFILLED") ||
      equals(*text, "CANCELED") || equals(*text, "SUBMITTED")) {
    out.reset();
    return;
  }
  assign_lower_ascii(*text, out ? *out : out.emplace());
}

// First and last name joined by a space, or the one that is there, into `out`; none when
// neither is.
void assign_joined_name(const std::optional<std::string_view>& first,
                        const std::optional<std::string_view>& last,
                        std::optional<std::string>& out) {
  if (!first && !last) {
    out.reset();
  } else if (!first || !last) {
    out.emplace(first ? *first : *last);
  } else {
    out.emplace().append(*first).append(1, ' ').append(*last);
  }
}

// ---------------------------------------------------------------------------------------------
// REST

// A REST record: an object whose "id" member is its numeric id, which becomes the record's
// global id of `type`; `visit(key, value)` reads the other members. `what` names the record in
// faults ("a line item").
template <class Visit>
bool rest_record(Value value, std::string_view what, std::string_view type, std::string& global_id,
                 std::uint64_t& numeric_id, Fault& fault, Visit&& visit) {
  if (!value.is_object()) return fail(fault, wrong_type(std::string(what) + " object", value));
  bool has_id = false;
  const bool read = each_member(value, fault, [&](std::string_view key, Value field) {
    if (!equals(key, "id")) return visit(key, field);
    if (has_id) return second_id(fault);
    has_id = true;
    if (!rest_id(field, numeric_id, fault)) return false;
    // Shopify numbers orders from 1, and an order's id is its card's: an order 0 is no order.
    if (numeric_id == 0 && type == "Order") {
      return fail(fault, {ReadErrorKind::WrongType, "expected an order id, found 0", {}});
    }
    return true;
  });
  if (!read) return false;
  if (!has_id) return fail(fault, missing(std::string(what) + " without an id"));
  assign_global_id(global_id, type, numeric_id);
  return true;
}

bool rest_line_item_into(Value value, LineItem& item, Fault& fault) {
  std::uint64_t id = 0;
  return rest_record(value, "a line item", "LineItem", item.id, id, fault,
                     [&](std::string_view key, Value field) {
                       if (equals(key, "product_id")) {
                         if (field.is_null()) {
                           item.product_id.reset();
                           return true;
                         }
                         std::uint64_t product = 0;
                         if (!rest_id(field, product, fault)) return false;
                         assign_global_id(item.product_id.emplace(), "Product", product);
                       } else if (equals(key, "title")) {
                         assign_loose_text(field, item.title);
                       } else if (equals(key, "quantity")) {
                         return quantity(field, item.quantity, fault);
                       }
                       return true;
                     });
}

bool rest_customer(Value value, Order& order, Fault& fault) {
  // An empty customer sometimes comes as [] or is missing: no customer.
  if (!value.is_object()) return true;
  LooseView first;
  LooseView last;
  std::optional<std::uint64_t> id;
  const bool read = each_member(value, fault, [&](std::string_view key, Value field) {
    if (equals(key, "id")) {
      return field.is_null() || rest_id(field, id.emplace(), fault);
    } else if (equals(key, "first_name")) {
      first.read(field);
    } else if (equals(key, "last_name")) {
      last.read(field);
    }
    return true;
  });
  if (!read) return false;
  order.customer_id.reset();
  if (id) assign_global_id(order.customer_id.emplace(), "Customer", *id);
  assign_joined_name(first.text, last.text, order.customer_name);
  return true;
}

// ---------------------------------------------------------------------------------------------
// GraphQL

// A lineItem's `product { id }` into `id`; none for a custom or deleted product.
bool graphql_product_id(Value product, std::optional<std::string>& id, Fault& fault) {
  id.reset();
  if (!product.is_object()) return true;
  return each_member(product, fault, [&](std::string_view key, Value field) {
    if (!equals(key, "id")) return true;
    std::string_view text;
    if (!global_id_text(field, "Product", text, fault)) return false;
    id.emplace(text);
    return true;
  });
}

// An order node's customer: its id, and the parts of its name, joined once the order is read.
bool graphql_customer(Value customer, Order& order, LooseView& first, LooseView& last,
                      LooseView& display_name, Fault& fault) {
  order.customer_id.reset();
  if (!customer.is_object()) return true;
  return each_member(customer, fault, [&](std::string_view key, Value value) {
    if (equals(key, "id")) {
      std::string_view id;
      if (!global_id_text(value, "Customer", id, fault)) return false;
      order.customer_id.emplace(id);
    } else if (equals(key, "firstName")) {
      first.read(value);
    } else if (equals(key, "lastName")) {
      last.read(value);
    } else if (equals(key, "displayName")) {
      display_name.read(value);
    }
    return true;
  });
}

// An Order global id into the order's id and numeric id.
bool graphql_order_id(Value value, Order& order, Fault& fault) {
  std::string_view id;
  if (!global_id_text(value, "Order", id, fault, &order.numeric_id)) return false;
  order.id.assign(id);
  return true;
}

}  // namespace

bool rest_fulfillment_into(Value value, ShopifyFulfillment& fulfillment, Fault& fault) {
  std::uint64_t id = 0;
  return rest_record(value, "a fulfillment", "Fulfillment", fulfillment.id, id, fault,
                     [&](std::string_view key, Value field) {
                       if (equals(key, "status")) {
                         fulfillment.status = loose_text(field).value_or("");
                       } else if (equals(key, "shipment_status")) {
                         fulfillment.shipment_status = loose_text(field);
                       } else if (equals(key, "line_items")) {
                         fulfillment.product_ids.clear();
                         return each_in_list(field, fault, [&](Value element) {
                           LineItem item;
                           if (!rest_line_item_into(element, item, fault)) return false;
                           if (item.product_id) {
                             fulfillment.product_ids.push_back(std::move(*item.product_id));
                           }
                           return true;
                         });
                       }
                       return true;
                     });
}

bool rest_event_into(Value value, TrackingEvent& event, Fault& fault) {
  std::uint64_t id = 0;
  return rest_record(value, "a fulfillment event", "FulfillmentEvent", event.id, id, fault,
                     [&](std::string_view key, Value field) {
                       if (equals(key, "status")) event.state = loose_text(field).value_or("");
                       return true;
                     });
}

bool rest_order_into(Value value, Order& order, Fault& fault) {
  return rest_record(
      value, "an order", "Order", order.id, order.numeric_id, fault,
      [&](std::string_view key, Value field) {
        if (equals(key, "name")) {
          order.name = loose_text(field);
        } else if (equals(key, "email")) {
          order.email = loose_text(field);
        } else if (equals(key, "customer")) {
          return rest_customer(field, order, fault);
        } else if (equals(key, "line_items")) {
          order.line_items.clear();
          return each_in_list(field, fault, [&](Value element) {
            return rest_line_item_into(element, order.line_items.emplace_back(), fault);
          });
        } else if (equals(key, "fulfillments")) {
          order.fulfillments.clear();
          return each_in_list(field, fault, [&](Value element) {
            return rest_fulfillment_into(element, order.fulfillments.emplace_back(), fault);
          });
        } else if (equals(key, "updated_at")) {
          order.updated_at = loose_text(field);
        } else if (equals(key, "cancelled_at")) {
          order.cancelled_at = loose_text(field);
        }
        return true;
      });
}

bool graphql_line_item_into(Value node, LineItem& item, Fault& fault) {
  if (!node.is_object()) return fail(fault, wrong_type("a line item object", node));
  bool has_id = false;
  const bool read = each_member(node, fault, [&](std::string_view key, Value field) {
    if (equals(key, "id")) {
      if (has_id) return second_id(fault);
      std::string_view id;
      if (!global_id_text(field, "LineItem", id, fault)) return false;
      item.id.assign(id);
      has_id = true;
    } else if (equals(key, "product")) {
      return graphql_product_id(field, item.product_id, fault);
    } else if (equals(key, "title")) {
      assign_loose_text(field, item.title);
    } else if (equals(key, "quantity")) {
      return quantity(field, item.quantity, fault);
    }
    return true;
  });
  if (!read) return false;
  if (!has_id) return fail(fault, missing("a line item without an id"));
  return true;
}

bool graphql_fulfillment_line_item_into(Value node, std::optional<std::string>& product_id,
                                        Fault& fault) {
  if (!node.is_object()) return fail(fault, wrong_type("a fulfillment line item object", node));
  return each_member(node, fault, [&](std::string_view key, Value field) {
    if (!equals(key, "lineItem") || !field.is_object()) return true;
    return each_member(field, fault, [&](std::string_view item_key, Value item_field) {
      return !equals(item_key, "product") || graphql_product_id(item_field, product_id, fault);
    });
  });
}

bool graphql_fulfillment_into(Value node, ShopifyFulfillment& fulfillment, Fault& fault) {
  if (!node.is_object()) return fail(fault, wrong_type("a fulfillment object", node));
  bool has_id = false;
  const bool read = each_member(node, fault, [&](std::string_view key, Value field) {
    if (equals(key, "id")) {
      if (has_id) return second_id(fault);
      std::string_view id;
      if (!global_id_text(field, "Fulfillment", id, fault)) return false;
      fulfillment.id.assign(id);
      has_id = true;
    } else if (equals(key, "status")) {
      LooseView status;
      status.read(field);
      assign_lower_ascii(status.text.value_or(std::string_view()), fulfillment.status);
    } else if (equals(key, "displayStatus")) {
      assign_shipment_status(field, fulfillment.shipment_status);
    } else if (equals(key, "fulfillmentLineItems")) {
      fulfillment.product_ids.clear();
      return each_node(field, fault, [&](Value item) {
        std::optional<std::string> product;
        if (!graphql_fulfillment_line_item_into(item, product, fault)) return false;
        if (product) fulfillment.product_ids.push_back(std::move(*product));
        return true;
      });
    }
    return true;
  });
  if (!read) return false;
  if (!has_id) return fail(fault, missing("a fulfillment without an id"));
  return true;
}

bool graphql_order_into(Value node, Order& order, Fault& fault) {
  if (!node.is_object()) return fail(fault, wrong_type("an order object", node));
  bool has_id = false;
  LooseView first;
  LooseView last;
  LooseView display_name;
  const bool read = each_member(node, fault, [&](std::string_view key, Value field) {
    if (equals(key, "id")) {
      if (has_id) return second_id(fault);
      if (!graphql_order_id(field, order, fault)) return false;
      has_id = true;
    } else if (equals(key, "name")) {
      assign_loose_text(field, order.name);
    } else if (equals(key, "email")) {
      assign_loose_text(field, order.email);
    } else if (equals(key, "customer")) {
      return graphql_customer(field, order, first, last, display_name, fault);
    } else if (equals(key, "lineItems")) {
      order.line_items.clear();
      return each_node(field, fault, [&](Value item) {
        return graphql_line_item_into(item, order.line_items.emplace_back(), fault);
      });
    } else if (equals(key, "fulfillments")) {
      order.fulfillments.clear();
      return each_node(field, fault, [&](Value item) {
        return graphql_fulfillment_into(item, order.fulfillments.emplace_back(), fault);
      });
    } else if (equals(key, "updatedAt")) {
      assign_loose_text(field, order.updated_at);
    } else if (equals(key, "cancelledAt")) {
      assign_loose_text(field, order.cancelled_at);
    }
    return true;
  });
  if (!read) return false;
  if (!has_id) return fail(fault, missing("an order without an id"));
  assign_joined_name(first.text, last.text, order.customer_name);
  if (!order.customer_name && display_name.text) order.customer_name.emplace(*display_name.text);
  return true;
}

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
  error.offset = json_scan::locate(text, positions).value_or(0);
  return error;
}

ReadError parse_error(std::string_view text, int simdjson_code) {
  if (auto failure = json_scan::find_failure(text, kMaxDepth)) {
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

void fill_card_from_order(const Order& order, db::sqlite::CardRow& card) {
  card.shopify_order_id = order.id;
  card.shopify_order_name = order.name;
  card.shopify_customer_id = order.customer_id;
  card.email = order.email;
  card.shipment_status =
      shopify_projection::derive_shipment_projection(order.fulfillments).shipment_status;
  card.product_names.clear();
  card.product_names.reserve(order.line_items.size());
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
  switch (kind) {
    case ReadErrorKind::Empty: return out << "Empty";
    case ReadErrorKind::Syntax: return out << "Syntax";
    case ReadErrorKind::InvalidUtf8: return out << "InvalidUtf8";
    case ReadErrorKind::TooDeep: return out << "TooDeep";
    case ReadErrorKind::NumberTooLarge: return out << "NumberTooLarge";
    case ReadErrorKind::WrongType: return out << "WrongType";
    case ReadErrorKind::MissingField: return out << "MissingField";
    case ReadErrorKind::UnknownParent: return out << "UnknownParent";
    case ReadErrorKind::SpillFailed: return out << "SpillFailed";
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
  return out << (format == StreamFormat::RestOrders ? "RestOrders" : "BulkJsonLines");
}

}  // namespace service::sync::shopify_json
