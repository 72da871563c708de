#include "random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace service::detail {
namespace {

bool all_zero(std::span<const std::byte> bytes) {
  return std::ranges::all_of(bytes, [](std::byte b) { return b == std::byte{0}; });
}

TEST(FillRandom, FillsBuffersOfEverySize) {
  // 33 MiB is past what one getrandom call returns, so the tail needs a second call.
  for (std::size_t size : {std::size_t{16}, std::size_t{257}, std::size_t{33} << 20}) {
    std::vector<std::byte> bytes(size);
    fill_random(bytes);
    // 16 zero bytes from a working source have odds of 2^-128.
    EXPECT_FALSE(all_zero(std::span(bytes).first(16))) << size;
    EXPECT_FALSE(all_zero(std::span(bytes).last(16))) << size;
  }
}

TEST(FillRandom, TwoDrawsDiffer) {
  std::vector<std::byte> first(32), second(32);
  fill_random(first);
  fill_random(second);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace service::detail
