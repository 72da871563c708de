// The operating system's random source, for the hash-map keys and the item ids: getrandom on
// Linux, BCryptGenRandom on Windows, getentropy elsewhere.
//
//   std::array<std::byte, 16> key;
//   detail::fill_random(key);
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace service::detail {

// Fills `bytes` from the operating system's random source. A system whose random source fails
// cannot hand out ids that are safe from collisions, so that failure ends the process instead
// of returning predictable bytes.
void fill_random(std::span<std::byte> bytes) noexcept;

// A random version-4 UUID in its 36-character lowercase hyphenated form, such as
// "3f2b8c1e-9d4a-4e6f-b1c2-0a1b2c3d4e5f".
[[nodiscard]] std::string random_uuid_v4();

}  // namespace service::detail
