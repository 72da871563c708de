// An in-memory secret store for tests and examples, not a place for a service's secrets: each
// value is XORed with one key byte, which keeps a secret out of plain sight in a memory dump and
// nothing more (anyone who reads the process's memory recovers it with one of 256 guesses), and
// nothing survives the process. A service keeps its secrets in `EncryptedFileStore`
// (<service/security/encrypted_file_store.hpp>), opened with the system's own store by
// `open_secret_chain` (<service/bootstrap/secret_chain.hpp>).
//
//   EncryptedFallbackStore store(key_byte);
//   (void)store.set("encfile:shopify/token", token);  // never fails
//   auto again = store.get("encfile:shopify/token");  // the token, byte for byte
//   auto none = store.get("wincred:github/oauth");    // Missing,
//                                                     // "fallback secret not found: wincred:..."
//
// `get` only reads and may run on several threads at once; `set` needs the store to itself. The
// store takes no locks: its owner serialises writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/security/secret_store.hpp"

namespace service::security::encrypted_fallback_store {

// Secrets by reference, the whole reference text compared exactly (prefix and letter case count).
// Entries can be neither listed nor removed.
class EncryptedFallbackStore : public SecretStore {
 public:
  explicit EncryptedFallbackStore(std::uint8_t key) noexcept : key_(key) {}

  // The value kept under `reference`, or `Missing` with the message
  // "fallback secret not found: " and the reference.
  [[nodiscard]] std::expected<std::string, SecretStoreError> get(
      std::string_view reference) const override;

  // Keeps `value` under `reference`, replacing and dropping any earlier value; always succeeds.
  [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view reference,
                                                          std::string_view value) override;

  // The number of references held.
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct ReferenceHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view reference) const noexcept {
      return std::hash<std::string_view>{}(reference);
    }
  };

  // Scrambled values are bytes, not text: a scrambled byte may be any value, and keeping it as a
  // byte is what lets every value come back unchanged.
  std::unordered_map<std::string, std::vector<std::uint8_t>, ReferenceHash, std::equal_to<>>
      entries_;
  std::uint8_t key_;
};

// `EncryptedFallbackStore { entries: N }`: neither the key nor any value is shown.
std::ostream& operator<<(std::ostream& out, const EncryptedFallbackStore& store);

}  // namespace service::security::encrypted_fallback_store
