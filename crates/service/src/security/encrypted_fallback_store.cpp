/*
 * Keeps secrets in the in-memory map entries_, each value held as its bytes XORed with key_. set()
 * scrambles a value and adds or replaces its entry; get() finds the entry and applies the same
 * XOR, which restores the bytes. Nothing is written to disk here, and the stream operator prints
 * just the entry count.
 */
#include "service/security/encrypted_fallback_store.hpp"

#include <ostream>

#include "debug_format.hpp"

namespace service::security::encrypted_fallback_store {

std::expected<std::string, SecretStoreError> EncryptedFallbackStore::get(
    std::string_view reference) const {
  auto entry = entries_.find(reference);
  if (entry == entries_.end()) {
    return std::unexpected(SecretStoreError{
        SecretStoreErrorKind::Missing, "fallback secret not found: " + std::string(reference)});
  }
  const std::vector<std::uint8_t>& scrambled = entry->second;
  std::string value(scrambled.size(), '\0');
  // A second XOR with the same key_ undoes the first, so key_ must not change while entries exist.
  for (std::size_t i = 0; i < scrambled.size(); ++i) {
    value[i] = static_cast<char>(scrambled[i] ^ key_);
  }
  return value;
}

std::expected<void, SecretStoreError> EncryptedFallbackStore::set(std::string_view reference,
                                                                  std::string_view value) {
  std::vector<std::uint8_t> scrambled(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    scrambled[i] = static_cast<std::uint8_t>(static_cast<unsigned char>(value[i]) ^ key_);
  }
  auto entry = entries_.find(reference);
  if (entry == entries_.end()) {
    entries_.emplace(std::string(reference), std::move(scrambled));
  } else {
    entry->second = std::move(scrambled);
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const EncryptedFallbackStore& store) {
  detail::DebugStruct(out, "EncryptedFallbackStore").field("entries", store.size());
  return out;
}

}  // namespace service::security::encrypted_fallback_store
