// Deliveries signed as Shopify signs them, for the tests, benchmarks and load runs of the webhook
// listener: made with libsodium directly, never with the library's own check.
#pragma once

#include <sodium.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace service::test_signing {

// The X-Shopify-Hmac-Sha256 value for `body`: the base64 of HMAC-SHA256(secret, body).
inline std::string shopify_signature(std::string_view body, std::string_view secret) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()),
                              secret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(body.data()),
                                body.size());
  crypto_auth_hmacsha256_final(&state, mac);
  char text[sodium_base64_ENCODED_LEN(sizeof mac, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, mac, sizeof mac, sodium_base64_VARIANT_ORIGINAL);
  return text;
}

}  // namespace service::test_signing
