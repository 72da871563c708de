#include "random.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>
#elif defined(__linux__)
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#else
#include <unistd.h>
#endif

namespace service::detail {
namespace {

[[noreturn]] void random_source_failed() noexcept {
  std::fputs("service: the operating system's random source failed\n", stderr);
  std::abort();
}

#if defined(__linux__)
// Kernels before 3.17, and some sandboxes, lack getrandom; /dev/urandom gives the same bytes.
void fill_from_urandom(std::span<std::byte> bytes) noexcept {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) random_source_failed();
  while (!bytes.empty()) {
    ssize_t got = ::read(fd, bytes.data(), bytes.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) random_source_failed();
    bytes = bytes.subspan(static_cast<std::size_t>(got));
  }
  ::close(fd);
}
#endif

}  // namespace

void fill_random(std::span<std::byte> bytes) noexcept {
#if defined(_WIN32)
  while (!bytes.empty()) {
    // The call takes a ULONG length; larger requests go in pieces.
    ULONG chunk = bytes.size() > 0xffffffffu ? 0xffffffffu : static_cast<ULONG>(bytes.size());
    NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), chunk,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) random_source_failed();
    bytes = bytes.subspan(chunk);
  }
#elif defined(__linux__)
  while (!bytes.empty()) {
    // Large requests come back short (at most 32 MiB per call), and a signal may interrupt one.
    ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS || errno == EPERM) {
        fill_from_urandom(bytes);
        return;
      }
      random_source_failed();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(got));
  }
#else
  while (!bytes.empty()) {
    // getentropy serves at most 256 bytes per call.
    std::size_t chunk = bytes.size() < 256 ? bytes.size() : 256;
    if (::getentropy(bytes.data(), chunk) != 0) random_source_failed();
    bytes = bytes.subspan(chunk);
  }
#endif
}

std::string random_uuid_v4() {
  std::array<std::byte, 16> raw{};
  fill_random(raw);
  // Version 4 in the high nibble of byte 6, the RFC 4122 variant (binary 10) in byte 8.
  raw[6] = (raw[6] & std::byte{0x0f}) | std::byte{0x40};
  raw[8] = (raw[8] & std::byte{0x3f}) | std::byte{0x80};

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    auto byte = std::to_integer<unsigned>(raw[i]);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace service::detail
