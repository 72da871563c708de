// The tape reader beside simdjson's own DOM accessors on any document the parser takes: the same
// types, texts, numbers, keys and positions everywhere, and a scalar's text as simdjson writes
// it. The readers build every record through the tape reader.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_check.hpp"
#include "json_tape_agreement.hpp"
#include "service/sync/shopify_json.hpp"
#include "sync/json_tape.hpp"

namespace dom = simdjson::dom;
using service::sync::json_tape::Value;
using service::sync::json_tape::testing::first_disagreement;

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
  if (const auto disagreement = first_disagreement(root, Value::root(parser.doc))) {
    std::fprintf(stderr, "the tape reader and simdjson disagree at %s\n", disagreement->c_str());
    std::abort();
  }
  return 0;
}
