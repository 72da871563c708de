// Random ids and keys for the library's modules, from the operating system's random source (the
// platform layer's).
//
//   std::array<std::byte, 16> key;
//   detail::fill_random(key);
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "platform/bytes.hpp"

namespace service::detail {

// Fills `bytes` from the operating system's random source; a failing source ends the process.
inline void fill_random(std::span<std::byte> bytes) noexcept {
  platform::fill_random(bytes);
}

// A random version-4 UUID in its 36-character lowercase hyphenated form, such as
// "3f2b8c1e-9d4a-4e6f-b1c2-0a1b2c3d4e5f".
[[nodiscard]] std::string random_uuid_v4();

}  // namespace service::detail
