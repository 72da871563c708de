// SipHash-1-3: the keyed 64-bit hash behind the migration checksums (both keys zero) and the
// repository's hash maps (keys drawn at random per map, so that outside ids cannot be chosen to
// collide). Streaming, so a caller can hash several fields as one byte sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace service::detail {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t key0 = 0, std::uint64_t key1 = 0) noexcept;

  void write(std::span<const std::uint8_t> bytes) noexcept;
  void write(std::string_view text) noexcept;
  void write_u8(std::uint8_t byte) noexcept;
  void write_i32_le(std::int32_t value) noexcept;

  // The hash of everything written so far; the hasher itself is left as it was.
  [[nodiscard]] std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t word) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // bytes not yet forming a whole 8-byte word, little-endian
  std::size_t tail_length_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace service::detail
