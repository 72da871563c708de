/*
 * Checks that a store built from a one-byte key gives back what it was given and reveals nothing
 * when printed. The single tests cover a missing reference, a replaced value, exact matching of
 * references and the printed form. The parameterised suite then crosses seven keys with six
 * values. Each test builds its own store, so no state passes between them, and values are read
 * through secret_of, which turns a store error into a test failure.
 */
#include "service/security/encrypted_fallback_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>

namespace service::security::encrypted_fallback_store {
namespace {

// The secret, for comparison; a store error fails the test with its display form.
std::string secret_of(const std::expected<std::string, SecretStoreError>& result) {
  // The streamed text is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(result.has_value()) << to_string(result.error());
  return result.value_or("");
}

// Both ends are included: 0x00 to 0xff gives 256 bytes. The counter is wider than a byte, because
// an eight-bit one would wrap from 0xff to 0 and never end the loop.
std::string bytes_from(unsigned first, unsigned last) {
  std::string text;
  for (unsigned b = first; b <= last; ++b) text.push_back(static_cast<char>(b));
  return text;
}

TEST(EncryptedFallbackStore, GetOfAReferenceNeverSetIsMissingAndNamesTheReference) {
  EncryptedFallbackStore store(0x2a);
  auto result = store.get("wincred:github/oauth");
  ASSERT_FALSE(result.has_value());
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ(result.error(), (SecretStoreError{SecretStoreErrorKind::Missing,
                                              "fallback secret not found: wincred:github/oauth"}));
  EXPECT_EQ(to_string(result.error()), "missing: fallback secret not found: wincred:github/oauth");
}

TEST(EncryptedFallbackStore, SecondSetUnderOneReferenceReplacesTheFirst) {
  EncryptedFallbackStore store(0x2a);
  ASSERT_TRUE(store.set("encfile:shopify/token", "first-token-value").has_value());
  ASSERT_TRUE(store.set("encfile:shopify/token", "second").has_value());
  EXPECT_EQ(secret_of(store.get("encfile:shopify/token")), "second");
  EXPECT_EQ(store.size(), 1u);
}

TEST(EncryptedFallbackStore, ReferencesDifferingInCaseOrPrefixAreDifferentEntries) {
  EncryptedFallbackStore store(0x2a);
  const std::string references[] = {"encfile:shopify/token", "ENCFILE:shopify/token",
                                    "encfile:Shopify/Token", "wincred:shopify/token",
                                    "shopify/token"};
  ASSERT_TRUE(store.set(references[0], "only-the-first").has_value());
  // Starts at 1, since entry 0 is the one just set; a store that folded case or dropped the prefix
  // would find it here under another spelling.
  for (std::size_t i = 1; i < std::size(references); ++i) {
    auto result = store.get(references[i]);
    ASSERT_FALSE(result.has_value()) << references[i];
    EXPECT_EQ(result.error().kind, SecretStoreErrorKind::Missing) << references[i];
  }
  // All five are written before the first is read back, so two references sharing an entry would
  // show as an overwritten value.
  for (const std::string& reference : references) {
    ASSERT_TRUE(store.set(reference, "value of " + reference).has_value());
  }
  for (const std::string& reference : references) {
    EXPECT_EQ(secret_of(store.get(reference)), "value of " + reference);
  }
}

TEST(EncryptedFallbackStore, DebugFormShowsNeitherKeyNorValues) {
  EncryptedFallbackStore store(0x2a);
  ASSERT_TRUE(store.set("encfile:a", "hunter2-secret").has_value());
  std::ostringstream out;
  out << store;
  // Compared whole, so extra text of any kind fails, not just the planted value.
  EXPECT_EQ(out.str(), "EncryptedFallbackStore { entries: 1 }");
}

struct Value {
  std::string label;
  std::string bytes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Value.
// Printing the label keeps NUL and invalid UTF-8 out of the test log.
void PrintTo(const Value& value, std::ostream* out) {
  *out << value.label;
}

// Every value must come back byte for byte under every key, including values and keys whose
// scrambled bytes reach 0x80 or more.
class RoundTrip : public ::testing::TestWithParam<std::tuple<std::uint8_t, Value>> {};

TEST_P(RoundTrip, GetReturnsExactlyWhatSetWasGiven) {
  const auto& [key, value] = GetParam();
  EncryptedFallbackStore store(key);
  ASSERT_TRUE(store.set("encfile:x", value.bytes).has_value());
  EXPECT_EQ(secret_of(store.get("encfile:x")), value.bytes);
}

// Seven keys by six values make 42 tests. The NUL value passes its length, 10, because a string
// built from the bare literal would stop after "nul".
INSTANTIATE_TEST_SUITE_P(
    KeysAndValues, RoundTrip,
    ::testing::Combine(::testing::Values(std::uint8_t{0x00}, std::uint8_t{0x01}, std::uint8_t{0x2a},
                                         std::uint8_t{0x7f}, std::uint8_t{0x80}, std::uint8_t{0xa5},
                                         std::uint8_t{0xff}),
                       ::testing::Values(Value{"empty", ""}, Value{"ascii", "shpat_12345678"},
                                         Value{"utf8", "p\xc3\xa4ss \xe2\x82\xac \xf0\x9f\x94\x91"},
                                         Value{"nul", std::string("nul\0inside", 10)},
                                         Value{"every_byte", bytes_from(0x00, 0xff)},
                                         Value{"not_utf8", "\xff\xfe\x80"})));

}  // namespace
}  // namespace service::security::encrypted_fallback_store
