// The pieces every record reader is made of: walking members, elements and GraphQL connections
// with the path of a fault, ids of both APIs, and the loose texts that the service only shows or
// keeps. Inline, as the readers call them for every member of every payload.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "sync/shopify_json_detail.hpp"

namespace service::sync::shopify_json::detail {

using json_dom::Type;
using json_dom::Value;

inline Fault wrong_type(std::string_view expected, Value value) {
  return Fault{ReadErrorKind::WrongType,
               "expected " + std::string(expected) + ", found " + std::string(type_name(value)),
               {}};
}

inline Fault missing(std::string_view what) {
  return Fault{ReadErrorKind::MissingField, std::string(what), {}};
}

// `made` as the reader's fault; false, for the reader to return.
inline bool fail(Fault& fault, Fault made) {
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
inline bool rest_id(Value value, std::uint64_t& id, Fault& fault) {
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
inline void assign_global_id(std::string& out, std::string_view type, std::uint64_t id) {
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
inline bool second_id(Fault& fault) {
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
inline std::optional<std::string> loose_text(Value value) {
  LooseView read;
  read.read(value);
  if (!read.text) return std::nullopt;
  return std::string(*read.text);
}

// A loose text into `out`, reusing its storage: the text is copied once, straight into the
// record.
inline void assign_loose_text(Value value, std::optional<std::string>& out) {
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
inline void assign_loose_text(Value value, std::string& out) {
  LooseView read;
  read.read(value);
  out.assign(read.text.value_or(std::string_view()));
}

inline bool quantity(Value value, std::int64_t& out, Fault& fault) {
  if (value.type() != Type::Int64) {
    return fail(fault, wrong_type("an integer quantity", value));
  }
  out = value.int64_unchecked();
  return true;
}

// `text` into `out` in lower case (ASCII letters only: enum values), reusing out's storage.
inline void assign_lower_ascii(std::string_view text, std::string& out) {
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// A displayStatus in REST's shipment_status spelling, into `out`; none for the values that
// describe the fulfillment itself, for which REST sends null.
inline void assign_shipment_status(Value display_status, std::optional<std::string>& out) {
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
inline void assign_joined_name(const std::optional<std::string_view>& first,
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

}  // namespace service::sync::shopify_json::detail
