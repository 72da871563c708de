/*
 * Manages one libsodium allocation per SecretBuffer, growing it by allocate, copy and release.
 * Bytes between size_ and capacity_ are reserved but not yet part of the secret, and view() does
 * not show them until commit counts them. A moved-from buffer is empty and owns nothing, so each
 * region is freed once.
 */
#include "secret_buffer.hpp"

#include <sodium.h>

#include <cstring>
#include <new>
#include <utility>

namespace secrets_tool {

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() {
  release();
}

void SecretBuffer::release() noexcept {
  if (data_ != nullptr) sodium_free(data_);  // wipes the region
  data_ = nullptr;
  size_ = capacity_ = 0;
}

char* SecretBuffer::reserve_tail(std::size_t count) {
  if (capacity_ - size_ < count) {
    if (sodium_init() < 0) throw std::bad_alloc();
    // Capacity starts at 256 and doubles: 300 bytes for an empty buffer give 512. A pointer or
    // view taken earlier is invalid after growth.
    std::size_t capacity = capacity_ == 0 ? 256 : capacity_;
    while (capacity - size_ < count) capacity *= 2;
    auto* larger = static_cast<char*>(sodium_malloc(capacity));
    if (larger == nullptr) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(larger, data_, size_);
    // Saved first, because release() sets size_ to zero.
    const std::size_t size = size_;
    release();
    data_ = larger;
    size_ = size;
    capacity_ = capacity;
  }
  return data_ + size_;
}

void SecretBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(reserve_tail(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

void SecretBuffer::drop_line_end() noexcept {
  if (size_ > 0 && data_[size_ - 1] == '\n') --size_;
  if (size_ > 0 && data_[size_ - 1] == '\r') --size_;
}

WipedText::~WipedText() {
  if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
}

}  // namespace secrets_tool
