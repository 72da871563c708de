#include <gtest/gtest.h>

#include <string>

#include "unicode.hpp"

namespace service::detail {
namespace {

struct LowerCase {
  std::string input;
  std::string expected;
};

// Names the case by its input: as text when it is valid UTF-8, byte by byte otherwise.
void PrintTo(const LowerCase& lower, std::ostream* out) {
  bool readable = is_valid_utf8(lower.input);
  *out << '"';
  for (unsigned char c : lower.input) {
    if (c < 0x20 || (c >= 0x80 && !readable)) {
      static constexpr char kDigits[] = "0123456789abcdef";
      *out << "\\x" << kDigits[c >> 4] << kDigits[c & 15];
    } else {
      *out << static_cast<char>(c);
    }
  }
  *out << '"';
}

class ToLowerFull : public ::testing::TestWithParam<LowerCase> {};

TEST_P(ToLowerFull, LowersByTheFullMapping) {
  EXPECT_EQ(to_lower_full(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToLowerFull,
    ::testing::Values(LowerCase{"", ""}, LowerCase{"Hello, World 42!", "hello, world 42!"},
                      LowerCase{"ÀÉÎÕÜ Ÿ", "àéîõü ÿ"}, LowerCase{"МОСКВА Ёж", "москва ёж"},
                      LowerCase{"ẞ Straße", "ß straße"},  // capital sharp s lowers; ß stays
                      LowerCase{"İ", "i\xcc\x87"},        // one code point becomes two
                      LowerCase{"İSTANBUL", "i\xcc\x87stanbul"},
                      LowerCase{"I ı", "i ı"},          // no Turkic rules in the root locale
                      LowerCase{"ǅ Ω K Å", "ǆ ω k å"},  // titlecase, ohm, kelvin, angstrom signs
                      LowerCase{"ⅣⒶ𐐀", "ⅳⓐ𐐨"},          // Roman numeral, circled letter, Deseret
                      // Capital sigma: final at the end of a word, medial elsewhere.
                      LowerCase{"ΟΔΟΣ", "οδος"}, LowerCase{"ΣΑΣ", "σας"}, LowerCase{"Σ", "σ"},
                      LowerCase{"ΟΣ ΟΣ.", "ος ος."}, LowerCase{"ΑΣ'Α", "ασ'α"},
                      LowerCase{"Α'Σ", "α'ς"}, LowerCase{"ΑΣ1", "ας1"}, LowerCase{"1Σ", "1σ"},
                      LowerCase{"ΑΣ\xcc\x81", "ας\xcc\x81"},
                      LowerCase{"ΑΣ\xcc\x81Β", "ασ\xcc\x81β"},
                      // Invalid bytes pass through and break a word like any uncased character.
                      LowerCase{"A\xff"
                                "B",
                                "a\xff"
                                "b"},
                      LowerCase{"\xce", "\xce"},
                      LowerCase{"\xed\xa0\x80Z", "\xed\xa0\x80z"},  // an encoded surrogate
                      LowerCase{"ΑΣ\xff", "ας\xff"}, LowerCase{"\xffΣ", "\xffσ"},
                      LowerCase{"ΑΣ\x80Β", "ας\x80β"},
                      LowerCase{std::string("NUL\0IN", 6), std::string("nul\0in", 6)}));

}  // namespace
}  // namespace service::detail
