// Bytes that the library's modules share: the operating system's random source, hex text, and
// guarded memory for keys and secrets.
//
//   platform::GuardedBytes key(32);
//   platform::fill_random(key.bytes());
//   std::string name = "copy." + platform::random_hex(8) + ".tmp";
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace service::platform {

// Fills `bytes` from the operating system's random source: getrandom on Linux, BCryptGenRandom
// on Windows, getentropy elsewhere. A system whose random source fails cannot hand out keys,
// nonces or ids that are safe, so that failure ends the process instead of returning
// predictable bytes.
void fill_random(std::span<std::byte> bytes) noexcept;
void fill_random(std::span<unsigned char> bytes) noexcept;

// Lower-case hex, two digits per byte.
[[nodiscard]] std::string hex(std::span<const unsigned char> bytes);
// The hex of `count` random bytes, for names nobody can guess.
[[nodiscard]] std::string random_hex(std::size_t count);

// A region of pages of its own, fenced by guard pages, kept out of swap where the system allows
// and out of core dumps where it can, and wiped when freed (libsodium's guarded heap).
class GuardedBytes {
 public:
  GuardedBytes() = default;
  // Throws std::bad_alloc when the system gives no region.
  explicit GuardedBytes(std::size_t size);
  GuardedBytes(GuardedBytes&& other) noexcept;
  GuardedBytes& operator=(GuardedBytes&& other) noexcept;
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  ~GuardedBytes();

  [[nodiscard]] unsigned char* data() noexcept { return data_; }
  [[nodiscard]] const unsigned char* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return data_ == nullptr; }
  [[nodiscard]] std::span<unsigned char> bytes() noexcept { return {data_, size_}; }
  [[nodiscard]] std::span<const unsigned char> bytes() const noexcept { return {data_, size_}; }

  void read_only() noexcept;
  void no_access() noexcept;
  void read_write() noexcept;

 private:
  void release() noexcept;
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Overwrites `bytes` in a way the compiler may not leave out.
void wipe(std::span<unsigned char> bytes) noexcept;
void wipe(std::span<char> bytes) noexcept;

}  // namespace service::platform
