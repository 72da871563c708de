// The tape reader against simdjson's own DOM accessors, over the same parse: every value's type,
// text, number, key and position must agree, so a simdjson whose tape differs from what the
// reader expects fails here rather than in the records built from it.
#include "sync/json_tape.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <optional>
#include <string>

#include "json_tape_agreement.hpp"

namespace service::sync::json_tape {
namespace {

namespace dom = simdjson::dom;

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
    EXPECT_EQ(testing::first_disagreement(root, Value::root(parser.doc)), std::nullopt);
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
