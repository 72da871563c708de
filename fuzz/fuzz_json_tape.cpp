// The tape reader beside simdjson's own DOM accessors on any document the parser takes: the same
// types, texts, numbers, keys and positions everywhere, and a scalar's text as simdjson writes
// it. The readers build every record through the tape reader.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "service/sync/shopify_json.hpp"
#include "sync/json_tape.hpp"

namespace {

namespace dom = simdjson::dom;
using service::sync::json_tape::Member;
using service::sync::json_tape::Type;
using service::sync::json_tape::Value;

bool same_type(dom::element element, Type type) {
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

void check_same(dom::element element, Value value) {
  FUZZ_CHECK(same_type(element, value.type()));
  std::string_view text;
  FUZZ_CHECK(value.get_string(text) == element.is_string());
  switch (value.type()) {
    case Type::String: FUZZ_CHECK(text == element.get_string().value_unsafe()); return;
    case Type::Int64:
      FUZZ_CHECK(value.int64_unchecked() == element.get_int64().value_unsafe());
      break;
    case Type::Uint64:
      FUZZ_CHECK(value.uint64_unchecked() == element.get_uint64().value_unsafe());
      break;
    case Type::Object: {
      auto members = value.members().begin();
      const auto members_end = value.members().end();
      const dom::object object = element.get_object().value_unsafe();
      for (const dom::key_value_pair field : object) {
        FUZZ_CHECK(members != members_end);
        const Member member = *members;
        FUZZ_CHECK(member.key == field.key);
        check_same(field.value, member.value);
        ++members;
      }
      FUZZ_CHECK(!(members != members_end));
      return;
    }
    case Type::Array: {
      auto elements = value.elements().begin();
      const auto elements_end = value.elements().end();
      const dom::array array = element.get_array().value_unsafe();
      for (const dom::element item : array) {
        FUZZ_CHECK(elements != elements_end);
        check_same(item, *elements);
        ++elements;
      }
      FUZZ_CHECK(!(elements != elements_end));
      return;
    }
    default: break;
  }
  FUZZ_CHECK(value.scalar_text() == simdjson::minify(element));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the readers' parser: the same depth limit.
  static dom::parser parser;
  static const bool allocated =
      parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY,
                      service::sync::shopify_json::kMaxDepth) == simdjson::SUCCESS;
  FUZZ_CHECK(allocated);
  dom::element root;
  if (parser.parse(reinterpret_cast<const char*>(data), size).get(root) != simdjson::SUCCESS) {
    return 0;
  }
  check_same(root, Value::root(parser.doc));
  return 0;
}
