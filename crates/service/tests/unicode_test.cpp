/*
 * Tests is_valid_utf8 and trim_white_space. Validity is checked from two sides: tables state the
 * expected answer for chosen edge sequences, while a sweep over short sequences takes its answer
 * from valid_by_code_points. Both put the bytes behind ASCII runs of varying length, since the
 * answer must not depend on where a sequence falls in a word. Trimming is a table of inputs and
 * results. The tests share no state and can run in any order.
 */
#include "unicode.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "utf8_reference.hpp"

namespace service::detail {
namespace {

TEST(Utf8Validity, AcceptsWellFormedAndRefusesMalformedText) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));  // é € 😀
  // The length is passed because a string built from the bare literal would stop at the NUL: 3 + 1
  // + 6 bytes make 10.
  EXPECT_TRUE(is_valid_utf8(std::string("nul\0inside", 10)));
  for (const char* bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\x80", "\xe2\x82"}) {
    // As a std::string the bytes are printed escaped; a bare char pointer would print its address
    // as well.
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(std::string(bad));
  }
}

// `middle` between ASCII runs of every length from 0 to 17, so that it falls at every offset of
// an eight-byte word and the runs end both inside and at the end of a word.
std::vector<std::string> in_ascii_runs(std::string_view middle) {
  std::vector<std::string> texts;
  for (std::size_t before = 0; before <= 17; ++before) {
    // With 0 the middle ends the text, so a truncated sequence meets the end; with the others it
    // meets a 'z'. That gives 18 * 6 = 108 texts for each middle.
    for (std::size_t after : {0, 1, 7, 8, 9, 17}) {
      texts.push_back(std::string(before, 'a') + std::string(middle) + std::string(after, 'z'));
    }
  }
  return texts;
}

struct Utf8Case {
  const char* label;
  std::string bytes;
  // Holds for the bytes alone and inside ASCII runs alike: ASCII is never a continuation byte, so
  // it cannot complete a truncated sequence.
  bool valid;
};

// GoogleTest finds this by argument-dependent lookup and shows the label instead of raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* out) {
  *out << c.label;
}

class Utf8Edges : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Edges, GiveTheSameAnswerAtEveryAlignmentInsideAsciiRuns) {
  for (const std::string& text : in_ascii_runs(GetParam().bytes)) {
    ASSERT_EQ(is_valid_utf8(text), GetParam().valid) << ::testing::PrintToString(text);
  }
}

// Several cases sit on both sides of a limit: ed 9f bf is U+D7FF and ed a0 80 would be U+D800; f4
// 8f bf bf is U+10FFFF and f4 90 80 80 would be U+110000. The labels become test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Edges,
    ::testing::Values(
        Utf8Case{"empty", "", true}, Utf8Case{"two_bytes", "\xc3\xa9", true},
        Utf8Case{"three_bytes", "\xe2\x82\xac", true},
        Utf8Case{"four_bytes", "\xf0\x9f\x98\x80", true},
        Utf8Case{"several", "\xc3\xa9x\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xa9", true},
        Utf8Case{"nul", std::string("\0", 1), true},
        Utf8Case{"last_before_surrogates", "\xed\x9f\xbf", true},
        Utf8Case{"first_after_surrogates", "\xee\x80\x80", true},
        Utf8Case{"noncharacter", "\xef\xbf\xbf", true},
        Utf8Case{"largest", "\xf4\x8f\xbf\xbf", true}, Utf8Case{"lone_continuation", "\x80", false},
        Utf8Case{"continuation_after_ascii", "a\xbf", false},
        Utf8Case{"truncated_two", "\xc3", false}, Utf8Case{"truncated_three", "\xe2\x82", false},
        Utf8Case{"truncated_four", "\xf0\x9f\x98", false},
        Utf8Case{"ascii_for_continuation", "\xe2\x82z", false},
        Utf8Case{"overlong_two", "\xc0\xaf", false}, Utf8Case{"overlong_two_c1", "\xc1\xbf", false},
        Utf8Case{"overlong_three", "\xe0\x80\xaf", false},
        Utf8Case{"overlong_four", "\xf0\x80\x80\xaf", false},
        Utf8Case{"first_surrogate", "\xed\xa0\x80", false},
        Utf8Case{"last_surrogate", "\xed\xbf\xbf", false},
        Utf8Case{"past_10ffff", "\xf4\x90\x80\x80", false},
        Utf8Case{"lead_f5", "\xf5\x80\x80\x80", false}, Utf8Case{"byte_ff", "\xff", false}),
    [](const auto& test_info) { return std::string(test_info.param.label); });

// Every sequence of one or two bytes, and every three- and four-byte one from a lead byte on over
// the bytes where the rules change, behind runs of ASCII that end at each offset of a word.
TEST(Utf8Validity, AgreesWithTheCheckByCodePointsOnEveryShortSequence) {
  std::vector<std::string> sequences;
  for (int first = 0; first < 256; ++first) {
    sequences.push_back(std::string(1, static_cast<char>(first)));
    for (int second = 0; second < 256; ++second) {
      // The braces pick the initializer-list constructor, giving a string of these two bytes.
      sequences.push_back({static_cast<char>(first), static_cast<char>(second)});
    }
  }
  // Continuation bytes run from 80 to bf. The second byte is limited further after some leads:
  // from a0 after e0, up to 9f after ed, from 90 after f0, up to 8f after f4.
  const int edges[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  for (int lead = 0xc0; lead < 256; ++lead) {
    for (int second : edges) {
      for (int third : edges) {
        sequences.push_back(
            {static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third)});
        for (int fourth : edges) {
          sequences.push_back({static_cast<char>(lead), static_cast<char>(second),
                               static_cast<char>(third), static_cast<char>(fourth)});
        }
      }
    }
  }
  int mismatches = 0;
  for (const std::string& sequence : sequences) {
    for (std::size_t before = 0; before < 9; ++before) {
      const std::string text = std::string(before, 'a') + sequence + "tail";
      // The count rises only on a disagreement, and only the first ten are printed; the check
      // after the loops still sees the total.
      if (is_valid_utf8(text) != valid_by_code_points(text) && ++mismatches <= 10) {
        ADD_FAILURE() << ::testing::PrintToString(text);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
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

// A multi-byte space must go as a whole: U+3000 is three bytes at either end. An invalid byte is
// no white space, so trimming stops at it and keeps it.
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
