#include "random.hpp"

#include <array>

namespace service::detail {

std::string random_uuid_v4() {
  std::array<unsigned char, 16> raw{};
  platform::fill_random(raw);
  // Version 4 in the high nibble of byte 6, the RFC 4122 variant (binary 10) in byte 8.
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);
  const std::span<const unsigned char> bytes(raw);
  return platform::hex(bytes.subspan(0, 4)) + '-' + platform::hex(bytes.subspan(4, 2)) + '-' +
         platform::hex(bytes.subspan(6, 2)) + '-' + platform::hex(bytes.subspan(8, 2)) + '-' +
         platform::hex(bytes.subspan(10, 6));
}

}  // namespace service::detail
