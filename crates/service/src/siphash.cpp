/*
 * Hashes a byte stream under two 64-bit keys. The constructor mixes the keys into four state
 * words, the write functions collect bytes into 8-byte words and run compress on each full one,
 * and finish folds in the leftover bytes and the length. Partial words carry over in tail_ between
 * calls, so the same bytes give the same hash however the calls split them.
 */
#include "siphash.hpp"

#include <bit>

namespace service::detail {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One compression round per word: the "1" of SipHash-1-3.
  void compress(std::uint64_t word) noexcept {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t key0, std::uint64_t key1) noexcept
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t word) noexcept {
  State state{v0_, v1_, v2_, v3_};
  state.compress(word);
  v0_ = state.v0;
  v1_ = state.v1;
  v2_ = state.v2;
  v3_ = state.v3;
}

void SipHasher13::write_u8(std::uint8_t byte) noexcept {
  // tail_length_ is 0 to 7 here, so the shift is at most 56 and the first byte lands lowest.
  tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_length_);
  ++length_;
  if (++tail_length_ == 8) {
    compress(tail_);
    tail_ = 0;
    tail_length_ = 0;
  }
}

void SipHasher13::write(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t index = 0;
  while (tail_length_ != 0 && index < bytes.size()) write_u8(bytes[index++]);
  // Whole little-endian words straight from the input: the common case for ids and scripts.
  for (; bytes.size() - index >= 8; index += 8) {
    std::uint64_t word = 0;
    for (int shift = 0; shift < 64; shift += 8) {
      word |= static_cast<std::uint64_t>(bytes[index + static_cast<std::size_t>(shift / 8)])
              << shift;
    }
    compress(word);
    length_ += 8;
  }
  for (; index < bytes.size(); ++index) write_u8(bytes[index]);
}

void SipHasher13::write(std::string_view text) noexcept {
  write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SipHasher13::write_i32_le(std::int32_t value) noexcept {
  // The unsigned copy gives negative values fixed bytes: -2 is written as FE FF FF FF.
  auto bits = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) write_u8(static_cast<std::uint8_t>(bits >> shift));
}

std::uint64_t SipHasher13::finish() const noexcept {
  State state{v0_, v1_, v2_, v3_};
  // The tail fills at most 56 bits, which leaves the top byte for the length modulo 256: after 10
  // bytes, two are in the tail and the top byte is 10.
  state.compress(tail_ | (length_ << 56));
  state.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) state.round();  // the "3" of SipHash-1-3
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace service::detail
