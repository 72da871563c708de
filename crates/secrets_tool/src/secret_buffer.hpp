// Bytes of a secret that this program reads (a passphrase, a value), kept in guarded memory
// (libsodium's sodium_malloc: its own pages, out of swap where allowed, wiped when freed). A
// buffer that grows moves its bytes to a larger region and wipes the old one, so no copy is left
// on the heap.
//
//   SecretBuffer passphrase;
//   passphrase.append(chunk);       // as it is read
//   use(passphrase.view());         // wiped when `passphrase` goes
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace secrets_tool {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string_view text) { append(text); }
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  void append(std::string_view bytes);
  // Room for `count` more bytes at the end, for a read straight into the buffer; `commit` then
  // takes the bytes read.
  [[nodiscard]] char* reserve_tail(std::size_t count);
  void commit(std::size_t count) noexcept { size_ += count; }
  // Drops one line end ("\n" or "\r\n") at the end, as a passphrase file or pipe often holds.
  void drop_line_end() noexcept;

  [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

 private:
  void release() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Wipes the bytes of an owned text (such as a value a store handed out) when it goes.
class WipedText {
 public:
  explicit WipedText(std::string text) noexcept : text_(std::move(text)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText();
  [[nodiscard]] std::string_view view() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace secrets_tool
