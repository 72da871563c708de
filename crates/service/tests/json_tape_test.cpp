// The tape reader against simdjson's own DOM accessors, over the same parse: every value's type,
// text, number, key and position must agree, so a simdjson whose tape differs from what the
// reader expects fails here rather than in the records built from it.
#include "sync/json_tape.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace service::sync::json_tape {
namespace {

namespace dom = simdjson::dom;

Type expected_type(dom::element element) {
  switch (element.type()) {
    case dom::element_type::ARRAY: return Type::Array;
    case dom::element_type::OBJECT: return Type::Object;
    case dom::element_type::INT64: return Type::Int64;
    case dom::element_type::UINT64: return Type::Uint64;
    case dom::element_type::DOUBLE: return Type::Double;
    case dom::element_type::STRING: return Type::String;
    case dom::element_type::BOOL: return element.get_bool().value() ? Type::True : Type::False;
    case dom::element_type::NULL_VALUE: return Type::Null;
  }
  return Type::Null;
}

// Walks both at once; `path` names the value in failure messages.
void expect_same(dom::element element, Value value, const std::string& path) {
  SCOPED_TRACE(path);
  ASSERT_EQ(value.type(), expected_type(element));
  std::string_view text;
  EXPECT_EQ(value.get_string(text), element.is_string());
  switch (value.type()) {
    case Type::String: EXPECT_EQ(text, element.get_string().value()); return;
    case Type::Int64: EXPECT_EQ(value.int64_unchecked(), element.get_int64().value()); break;
    case Type::Uint64: EXPECT_EQ(value.uint64_unchecked(), element.get_uint64().value()); break;
    case Type::Object: {
      auto members = value.members().begin();
      std::size_t position = 0;
      const dom::object object = element.get_object().value();
      for (const dom::key_value_pair field : object) {
        ASSERT_TRUE(members != value.members().end()) << "member " << position << " missing";
        const Member member = *members;
        EXPECT_EQ(member.key, field.key);
        expect_same(field.value, member.value, path + "." + std::string(field.key));
        ++members;
        ++position;
      }
      EXPECT_FALSE(members != value.members().end()) << "more members than " << position;
      return;
    }
    case Type::Array: {
      auto elements = value.elements().begin();
      std::size_t position = 0;
      const dom::array array = element.get_array().value();
      for (const dom::element item : array) {
        ASSERT_TRUE(elements != value.elements().end()) << "element " << position << " missing";
        expect_same(item, *elements, path + "[" + std::to_string(position) + "]");
        ++elements;
        ++position;
      }
      EXPECT_FALSE(elements != value.elements().end()) << "more elements than " << position;
      return;
    }
    default: break;
  }
  // A scalar's JSON text is what simdjson's serializer writes for it.
  EXPECT_EQ(value.scalar_text(), simdjson::minify(element));
}

TEST(JsonTape, ReadsEveryValueAsSimdjsonDoes) {
  // Each document parsed once by the same parser after the others, as the readers parse.
  const std::string long_text(5000, 'x');
  const std::string documents[] = {
      R"({})",
      R"([])",
      R"("just a string")",
      R"(-9223372036854775808)",
      R"(18446744073709551615)",
      R"(true)",
      R"(null)",
      R"({"id":"gid:\/\/shopify\/Order\/1","n":820982911946154508,"big":9223372036854775808,)"
      R"("neg":-3,"zero":0,"d":1.5,"e":-2.5e-300,"whole":100.0,"t":true,"f":false,"z":null})",
      R"({"empty":{},"none":[],"nested":{"a":[1,[2,{"b":[{}]}],"x"],"c":{"d":{"e":null}}},)"
      R"("after":"last"})",
      R"({"text":"line\nbreak \u00e5\u0000nul \ud83d\ude00","":"empty key","dup":1,"dup":2})",
      R"([1.0,2,-0.0,1e21,"s",[],{},[[[]]]])",
      R"({"long":")" + long_text + R"(","next":1})",
  };
  dom::parser parser;
  for (const std::string& document : documents) {
    SCOPED_TRACE(document.substr(0, 80));
    dom::element root;
    ASSERT_EQ(parser.parse(document).get(root), simdjson::SUCCESS);
    expect_same(root, Value::root(parser.doc), "$");
  }
}

TEST(JsonTape, ScalarTextIsEmptyForStringsAndContainers) {
  dom::parser parser;
  const std::string document = R"({"s":"x","a":[],"o":{}})";
  dom::element root;
  ASSERT_EQ(parser.parse(document).get(root), simdjson::SUCCESS);
  for (const Member member : Value::root(parser.doc).members()) {
    EXPECT_EQ(member.value.scalar_text(), "") << member.key;
  }
}

}  // namespace
}  // namespace service::sync::json_tape
