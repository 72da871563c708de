// Where a document went wrong, in the words of a ReadError: a fault that a reader found, located
// by its path, or a document that the parser refused, located by a byte-level scan.
#include <simdjson.h>

#include <string>
#include <vector>

#include "service/sync/shopify_json.hpp"
#include "sync/json_scan.hpp"
#include "sync/shopify_json_detail.hpp"

namespace service::sync::shopify_json::detail {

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

namespace {

// Spelled out, so that a kind added to either enum is a compile-time warning here rather than a
// quiet shift of every kind after it.
ReadErrorKind kind_of(json_scan::Problem problem) {
  switch (problem) {
    case json_scan::Problem::Empty: return ReadErrorKind::Empty;
    case json_scan::Problem::Syntax: return ReadErrorKind::Syntax;
    case json_scan::Problem::InvalidUtf8: return ReadErrorKind::InvalidUtf8;
    case json_scan::Problem::TooDeep: return ReadErrorKind::TooDeep;
    case json_scan::Problem::NumberTooLarge: return ReadErrorKind::NumberTooLarge;
  }
  return ReadErrorKind::Syntax;
}

}  // namespace

ReadError parse_error(std::string_view text, int simdjson_code) {
  if (auto failure = json_scan::find_failure(text, kMaxDepth)) {
    return ReadError{kind_of(failure->problem), failure->detail, {},
                     failure->offset,           std::nullopt,    std::nullopt};
  }
  // The parser refused what the scan let through: keep the parser's own words.
  return ReadError{ReadErrorKind::Syntax,
                   simdjson::error_message(static_cast<simdjson::error_code>(simdjson_code)),
                   {},
                   0,
                   std::nullopt,
                   std::nullopt};
}

}  // namespace service::sync::shopify_json::detail
