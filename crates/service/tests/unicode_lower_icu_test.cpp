// to_lower_full against ICU's root-locale full lower-casing, the reference it must equal: every
// code point alone and in the contexts that decide a capital sigma's form, and a table of words.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <string>
#include <string_view>
#include <vector>

#include "unicode.hpp"

namespace service::detail {
namespace {

std::string icu_to_lower(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  std::u16string utf16(utf8.size() + 1, u'\0');
  int32_t length16 = 0;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &length16, utf8.data(),
                static_cast<int32_t>(utf8.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  utf16.resize(static_cast<std::size_t>(length16));

  std::u16string lowered(utf16.size() * 3 + 4, u'\0');
  int32_t lowered_length =
      u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), utf16.data(),
                   static_cast<int32_t>(utf16.size()), "", &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  lowered.resize(static_cast<std::size_t>(lowered_length));

  std::string result(lowered.size() * 3 + 1, '\0');
  int32_t length8 = 0;
  u_strToUTF8(result.data(), static_cast<int32_t>(result.size()), &length8, lowered.data(),
              static_cast<int32_t>(lowered.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  result.resize(static_cast<std::size_t>(length8));
  return result;
}

std::string utf8_of(UChar32 code_point) {
  char buffer[4];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, 4, code_point, error);
  EXPECT_FALSE(error);
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string hex(std::string_view text) {
  std::string out;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : text) {
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The contexts around each code point X that make its case class matter to a capital sigma:
// X itself, X before the sigma (is X cased?), X between a letter and the sigma (is X
// case-ignorable?), X after the sigma (cased, ignorable or neither), and X inside a word.
std::vector<std::string> contexts_of(const std::string& x) {
  const std::string sigma = "\xce\xa3";
  return {x, x + sigma, "a" + x + sigma, "a" + sigma + x, "a" + sigma + x + "b"};
}

TEST(LowerCaseAgainstIcu, AgreesOnEveryCodePointAloneAndAroundCapitalSigma) {
  int mismatches = 0;
  for (UChar32 code_point = 0; code_point <= 0x10ffff; ++code_point) {
    if (U_IS_SURROGATE(code_point)) continue;
    for (const std::string& text : contexts_of(utf8_of(code_point))) {
      std::string ours = to_lower_full(text);
      std::string theirs = icu_to_lower(text);
      if (ours != theirs && ++mismatches <= 20) {
        ADD_FAILURE() << "U+" << std::hex << std::uppercase << code_point << " in " << hex(text)
                      << ": ours " << hex(ours) << ", ICU " << hex(theirs);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

struct Word {
  const char* text;
};

void PrintTo(const Word& word, std::ostream* out) {
  *out << '"' << word.text << '"';
}

class FinalSigmaAgainstIcu : public ::testing::TestWithParam<Word> {};

TEST_P(FinalSigmaAgainstIcu, AgreesWithIcu) {
  std::string text = GetParam().text;
  EXPECT_EQ(hex(to_lower_full(text)), hex(icu_to_lower(text))) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Words, FinalSigmaAgainstIcu,
    ::testing::Values(Word{"ΣΑΣ"}, Word{"Σ"}, Word{"ΣΣ"}, Word{"aΣ"}, Word{"aΣb"}, Word{"a.Σ"},
                      Word{"aΣ."}, Word{"a'Σ'"}, Word{"aΣ'b"}, Word{"Σa"}, Word{"1Σ"}, Word{"aΣ1"},
                      Word{"a1Σ"}, Word{"a Σ"}, Word{"a:Σ"}, Word{"a’Σ’"}, Word{"ΟΔΟΣ ΟΣ"},
                      Word{"ßΣ"}, Word{"ªΣ"}, Word{"ⅠΣ"}, Word{"🄰Σ"}, Word{"İΣ"}, Word{"Σİ"},
                      Word{"ʰΣ"},  // ʰ is Lm: case-ignorable
                      Word{"a\u0301Σ"}, Word{"aΣ\u0301"}, Word{"aΣ\u0301b"},  // combining acute
                      Word{"\u0345Σ"}, Word{"aΣ\u0345"},  // cased and case-ignorable at once
                      Word{"a\u200bΣ"}));                 // zero width space (Cf)

}  // namespace
}  // namespace service::detail
