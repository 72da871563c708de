// The parts of the platform layer that are the same on every system.
#include <sodium.h>

#include <new>
#include <string>
#include <utility>

#include "platform/bytes.hpp"
#include "platform/files.hpp"

namespace service::platform {
namespace {

// Gives FileError its texts and error category, and implements hex text, wiping and the guarded
// memory on top of libsodium. A FileError becomes a std::error_code through make_error_code, which
// pairs its number with the single category object that turns it back into words. GuardedBytes is
// the sole owner of its region: the constructor makes sure libsodium is initialised, moves hand
// the pointer over, and release is the one place that frees it.
class FileCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "service.files"; }
  [[nodiscard]] std::string message(int code) const override {
    switch (static_cast<FileError>(code)) {
      case FileError::NotARegularFile: return "not a regular file";
      case FileError::SymbolicLink: return "a symbolic link, which is not followed";
      case FileError::OwnedByAnotherUser: return "owned by another user";
      case FileError::ReadableByOthers: return "group or others may read it";
      case FileError::TooLarge: return "too large";
      case FileError::UnsafeFolder:
        return "its folder may be written by group or others and is not sticky";
    }
    return "file error " + std::to_string(code);
  }
};

bool sodium_ready() noexcept {
  // A static local is initialised once even when threads race here, so later calls reuse the first
  // result. sodium_init returns 1 when it had already run, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

const std::error_category& file_category() noexcept {
  // Error categories are compared by address, so there must be just this one object for two equal
  // codes to match.
  static const FileCategory category;
  return category;
}

// Found by argument-dependent lookup when a FileError converts to std::error_code, as
// is_error_code_enum in the header allows. The enumerators start at 1 because 0 would read as
// success.
std::error_code make_error_code(FileError error) noexcept {
  return {static_cast<int>(error), file_category()};
}

void fill_random(std::span<unsigned char> bytes) noexcept {
  fill_random(std::as_writable_bytes(bytes));
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

// The text is twice as long as count: 8 bytes give 16 digits, and 0 gives an empty string.
std::string random_hex(std::size_t count) {
  std::basic_string<unsigned char> raw(count, 0);
  fill_random(std::span<unsigned char>(raw.data(), raw.size()));
  return hex(std::span<const unsigned char>(raw.data(), raw.size()));
}

// size_ keeps the requested size, so a region made with 0 has size() 0 yet empty() is false, as
// that tests the pointer.
GuardedBytes::GuardedBytes(std::size_t size) : size_(size) {
  if (!sodium_ready()) throw std::bad_alloc();
  // sodium_malloc(0) may hand back null; one spare byte keeps every region a real one.
  data_ = static_cast<unsigned char*>(sodium_malloc(size == 0 ? 1 : size));
  if (data_ == nullptr) throw std::bad_alloc();
}

GuardedBytes::GuardedBytes(GuardedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

GuardedBytes& GuardedBytes::operator=(GuardedBytes&& other) noexcept {
  if (this != &other) {
    // The old region is freed before the new one is taken over; without the self-check, a
    // self-move would free the very region it is meant to keep.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

GuardedBytes::~GuardedBytes() {
  release();
}

void GuardedBytes::read_only() noexcept {
  if (data_ != nullptr) (void)sodium_mprotect_readonly(data_);
}
void GuardedBytes::no_access() noexcept {
  if (data_ != nullptr) (void)sodium_mprotect_noaccess(data_);
}
void GuardedBytes::read_write() noexcept {
  if (data_ != nullptr) (void)sodium_mprotect_readwrite(data_);
}

void GuardedBytes::release() noexcept {
  if (data_ != nullptr) sodium_free(data_);  // wipes the region, whatever its protection
  // Clearing both fields leaves the object as if default-constructed, so a further release does
  // nothing.
  data_ = nullptr;
  size_ = 0;
}

void wipe(std::span<unsigned char> bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}
void wipe(std::span<char> bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace service::platform
