#include "tool_support/outcome.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(CountOf, SingularForOneOnly) {
  EXPECT_EQ(tool_support::count_of(0, "order"), "0 orders");
  EXPECT_EQ(tool_support::count_of(1, "order"), "1 order");
  EXPECT_EQ(tool_support::count_of(2, "order"), "2 orders");
}

TEST(Fail, SaysTheSameOnStandardErrorAndInJson) {
  const tool_support::Failure failure{"EmptyFile", "the file is empty, not a store: \"a.db\"",
                                      "restore a copy", std::nullopt, tool_support::kExitFound};
  std::ostringstream out;
  std::ostringstream err;
  tool_support::JsonDocument document = tool_support::json_document();
  document["file"] = "a.db";
  EXPECT_EQ(tool_support::fail(out, err, true, document, failure), tool_support::kExitFound);
  EXPECT_EQ(err.str(), "error: the file is empty, not a store: \"a.db\"\nnote: restore a copy\n");
  const auto written = tool_support::JsonDocument::parse(out.str());
  EXPECT_EQ(written["format"], tool_support::kJsonFormat);
  EXPECT_EQ(written["file"], "a.db");
  EXPECT_EQ(written["error"]["kind"], "EmptyFile");
  EXPECT_EQ(written["error"]["message"], failure.message);
  EXPECT_EQ(written["error"]["note"], "restore a copy");
  // Absent facts are there as null, so that a script reads every field the same way.
  ASSERT_TRUE(written["error"].contains("sqlite_code"));
  EXPECT_TRUE(written["error"]["sqlite_code"].is_null());

  std::ostringstream quiet;
  EXPECT_EQ(tool_support::fail(quiet, err, false, document, failure), tool_support::kExitFound);
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
