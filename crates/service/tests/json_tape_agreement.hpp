// Whether the tape reader and simdjson's own DOM accessors agree on a parsed document, for the
// test and the fuzz target that hold one against the other: the same type, text and number for
// every value, the same keys in the same order, and a scalar's text as simdjson writes it.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sync/json_tape.hpp"

namespace service::sync::json_tape::testing {

inline bool same_type(simdjson::dom::element element, Type type) {
  namespace dom = simdjson::dom;
  switch (element.type()) {
    case dom::element_type::ARRAY: return type == Type::Array;
    case dom::element_type::OBJECT: return type == Type::Object;
    case dom::element_type::INT64: return type == Type::Int64;
    case dom::element_type::UINT64: return type == Type::Uint64;
    case dom::element_type::DOUBLE: return type == Type::Double;
    case dom::element_type::STRING: return type == Type::String;
    case dom::element_type::BOOL:
      return type == (element.get_bool().value_unsafe() ? Type::True : Type::False);
    case dom::element_type::NULL_VALUE: return type == Type::Null;
  }
  return false;
}

// Where below `value` the two disagree and how: the path from `value` ("[2].id"), then ": " and
// what differs; none when they agree everywhere. Paths are built on the way out only.
inline std::optional<std::string> disagreement_below(simdjson::dom::element element, Value value) {
  namespace dom = simdjson::dom;
  if (!same_type(element, value.type())) {
    return ": type '" + std::string(1, static_cast<char>(value.type())) +
           "' on the tape, another for simdjson";
  }
  std::string_view text;
  if (value.get_string(text) != element.is_string()) return ": get_string disagrees";
  switch (value.type()) {
    case Type::String:
      if (text != element.get_string().value_unsafe()) return ": another text";
      return std::nullopt;
    case Type::Int64:
      if (value.int64_unchecked() != element.get_int64().value_unsafe()) return ": another int64";
      break;
    case Type::Uint64:
      if (value.uint64_unchecked() != element.get_uint64().value_unsafe()) {
        return ": another uint64";
      }
      break;
    case Type::Object: {
      auto members = value.members().begin();
      const auto members_end = value.members().end();
      const dom::object object = element.get_object().value_unsafe();
      for (const dom::key_value_pair field : object) {
        const std::string step = std::string(1, '.').append(field.key);
        if (!(members != members_end)) return step + ": missing on the tape";
        const Member member = *members;
        if (member.key != field.key) {
          return step + ": the tape's key is \"" + std::string(member.key) + "\"";
        }
        if (auto below = disagreement_below(field.value, member.value)) return step + *below;
        ++members;
      }
      if (members != members_end) return ": more members on the tape";
      return std::nullopt;
    }
    case Type::Array: {
      auto elements = value.elements().begin();
      const auto elements_end = value.elements().end();
      std::size_t position = 0;
      const dom::array array = element.get_array().value_unsafe();
      for (const dom::element item : array) {
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + std::string.
        const std::string step =
            std::string(1, '[').append(std::to_string(position)).append(1, ']');
        if (!(elements != elements_end)) return step + ": missing on the tape";
        if (auto below = disagreement_below(item, *elements)) return step + *below;
        ++elements;
        ++position;
      }
      if (elements != elements_end) return ": more elements on the tape";
      return std::nullopt;
    }
    default: break;
  }
  const std::string written = simdjson::minify(element);
  if (value.scalar_text() != written) {
    return ": scalar text \"" + value.scalar_text() + "\", simdjson writes \"" + written + "\"";
  }
  return std::nullopt;
}

// The first place in a document where the two disagree ("$.a[2]: another text"); none when they
// agree everywhere.
inline std::optional<std::string> first_disagreement(simdjson::dom::element root, Value value) {
  const std::optional<std::string> below = disagreement_below(root, value);
  if (!below) return std::nullopt;
  return std::string(1, '$').append(*below);
}

}  // namespace service::sync::json_tape::testing
