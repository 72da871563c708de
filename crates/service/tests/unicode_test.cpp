#include "unicode.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace service::detail {
namespace {

TEST(Utf8Validity, AcceptsWellFormedAndRefusesMalformedText) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));  // é € 😀
  EXPECT_TRUE(is_valid_utf8(std::string("nul\0inside", 10)));
  for (const char* bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\x80", "\xe2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(std::string(bad));
  }
}

struct TrimCase {
  std::string input;
  std::string expected;
};

void PrintTo(const TrimCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.input);
}

class TrimWhiteSpace : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_white_space(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimWhiteSpace,
    ::testing::Values(TrimCase{"", ""}, TrimCase{"   ", ""}, TrimCase{" a b ", "a b"},
                      TrimCase{"\t\n\v\f\r x \r\n", "x"},
                      TrimCase{"\xc2\x85x\xc2\x85", "x"},          // U+0085
                      TrimCase{"\xc2\xa0x\xc2\xa0", "x"},          // U+00A0 (Zs)
                      TrimCase{"\xe3\x80\x80x\xe3\x80\x80", "x"},  // U+3000 (Zs)
                      TrimCase{"\xe2\x80\xa8x\xe2\x80\xa9", "x"},  // U+2028 Zl, U+2029 Zp
                      TrimCase{"\xe2\x80\x8bx\xe2\x80\x8b",
                               "\xe2\x80\x8bx\xe2\x80\x8b"},  // ZWSP: Cf
                      TrimCase{"\x1c"
                               "x",
                               "\x1c"
                               "x"},  // a separator control, not White_Space
                      TrimCase{" \xff ", "\xff"}));

}  // namespace
}  // namespace service::detail
