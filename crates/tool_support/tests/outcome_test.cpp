/*
 * Pins down what a command leaves behind when it ends: count wording, the failure report and the
 * exit status. The failure test sends one failure through both output modes and compares the two
 * streams. The output tests write through a stream buffer that runs out of room, then check which
 * status finish_output returns and what it says on the error stream.
 */
#include "tool_support/outcome.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <sstream>
#include <streambuf>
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
  // Parsing the output back keeps the checks independent of key order and spacing.
  const auto written = tool_support::JsonDocument::parse(out.str());
  EXPECT_EQ(written["format"], tool_support::kJsonFormat);
  EXPECT_EQ(written["file"], "a.db");
  EXPECT_EQ(written["error"]["kind"], "EmptyFile");
  EXPECT_EQ(written["error"]["message"], failure.message);
  EXPECT_EQ(written["error"]["note"], "restore a copy");
  // Absent facts are there as null, so that a script reads every field the same way.
  ASSERT_TRUE(written["error"].contains("sqlite_code"));
  EXPECT_TRUE(written["error"]["sqlite_code"].is_null());

  // Without JSON the report goes to the error stream alone, so this stream must stay empty while
  // the status is unchanged.
  std::ostringstream quiet;
  EXPECT_EQ(tool_support::fail(quiet, err, false, document, failure), tool_support::kExitFound);
  EXPECT_EQ(quiet.str(), "");
}

// Takes every byte until `room` is used up, then refuses, as a full disk does.
class FullAfter : public std::streambuf {
 public:
  explicit FullAfter(std::size_t room) : room_(room) {}

 protected:
  // No put area is ever set, so each byte written arrives here and room_ counts bytes exactly.
  // Returning eof makes the ostream set badbit. An eof argument carries no byte, so it succeeds
  // without using room.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (room_ == 0) return traits_type::eof();
    --room_;
    return c;
  }

 private:
  std::size_t room_;
};

TEST(FinishOutput, AFailedWriteWinsOverTheCommandsStatus) {
  struct Case {
    std::size_t room;
    int status;
    int expected;
    const char* expected_err;
  };
  // "format 1\n" is 9 bytes: room 100 takes it whole, while room 3 takes "for" and refuses the
  // next byte.
  const Case cases[] = {
      {100, tool_support::kExitOk, tool_support::kExitOk, ""},
      {100, tool_support::kExitFound, tool_support::kExitFound, ""},
      {3, tool_support::kExitOk, tool_support::kExitFailed,
       "error: cannot write to standard output\n"},
      {3, tool_support::kExitFound, tool_support::kExitFailed,
       "error: cannot write to standard output\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "room " << c.room << ", status " << c.status);
    FullAfter buffer(c.room);
    std::ostream out(&buffer);
    std::ostringstream err;
    out << "format 1\n";
    EXPECT_EQ(tool_support::finish_output(out, err, c.status), c.expected);
    EXPECT_EQ(err.str(), c.expected_err);
  }
}

// With no room even "x" fails, and the fourth argument replaces the kExitFailed that
// three-argument calls give.
TEST(FinishOutput, ReturnsTheCallersStatusForAFailedWrite) {
  FullAfter buffer(0);
  std::ostream out(&buffer);
  std::ostringstream err;
  out << "x";
  EXPECT_EQ(tool_support::finish_output(out, err, tool_support::kExitOk, tool_support::kExitFound),
            tool_support::kExitFound);
}

}  // namespace
