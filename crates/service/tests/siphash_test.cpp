/*
 * Checks the streaming SipHash-1-3 hasher against one fixed result, then that the hash depends on
 * the bytes, their number and both keys, but not on how the input is divided between writes.
 */
#include "siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace service::detail {
namespace {

TEST(SipHash13, MatchesTheMigrationChecksumVector) {
  SipHasher13 hasher;
  hasher.write("abc");
  hasher.write_u8(0xff);
  hasher.write_i32_le(1);
  hasher.write("abc");
  hasher.write_u8(0xff);
  EXPECT_EQ(hasher.finish(), 1033195595279406474ULL);
}

TEST(SipHash13, SplittingTheInputAnywhereGivesTheSameHash) {
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz-a-text-longer-than-a-few-words";
  SipHasher13 whole(7, 9);
  whole.write(text);
  for (std::size_t first = 0; first <= text.size(); ++first) {
    // Starting at first keeps the three pieces adjacent, so together they are the whole text; a
    // piece may be empty.
    for (std::size_t second = first; second <= text.size(); second += 5) {
      SipHasher13 split(7, 9);
      split.write(std::string_view(text).substr(0, first));
      split.write(std::string_view(text).substr(first, second - first));
      split.write(std::string_view(text).substr(second));
      ASSERT_EQ(split.finish(), whole.finish()) << first << ", " << second;
    }
  }
}

TEST(SipHash13, KeysAndLengthChangeTheHash) {
  auto hash = [](std::string_view text, std::uint64_t key0, std::uint64_t key1) {
    SipHasher13 hasher(key0, key1);
    hasher.write(text);
    return hasher.finish();
  };
  EXPECT_NE(hash("item", 0, 0), hash("item", 1, 0));
  EXPECT_NE(hash("item", 0, 0), hash("item", 0, 1));
  // Zero padding alone could not tell no input from one zero byte, so the length has to enter the
  // hash.
  EXPECT_NE(hash("", 0, 0), hash(std::string_view("\0", 1), 0, 0));
  EXPECT_EQ(hash("item", 3, 4), hash("item", 3, 4));
}

}  // namespace
}  // namespace service::detail
