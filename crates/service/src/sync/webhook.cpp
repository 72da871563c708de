/*
 * Checks that a webhook body carries a valid HMAC-SHA256 under a shared secret, for Shopify's
 * base64 header and GitHub's hex one, and reads the identity headers and times of Shopify
 * deliveries. Both verifiers take the same path: check_inputs, a strict decoding of the header
 * into a Digest, then compare. Failures come back as a WebhookRefusal whose reason callers branch
 * on and whose message names the header concerned. Reading the identity verifies nothing by
 * itself, so a caller has to verify the body first, as Receiver::check does. The only state kept
 * between calls is the result of libsodium's initialisation.
 */
#include "service/sync/webhook.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <vector>

namespace service::sync::webhook {
namespace {

using Digest = std::array<unsigned char, crypto_auth_hmacsha256_BYTES>;

bool sodium_ready() noexcept {
  // The static runs sodium_init once, even when several threads arrive together, and keeps a
  // failure for the life of the process. sodium_init returns 1 when the library was already
  // initialised, so anything from 0 up counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::unexpected<WebhookRefusal> refuse(RefusalReason reason, std::string message) {
  return std::unexpected(WebhookRefusal{reason, std::move(message)});
}

// Uses the init/update/final form because it takes a key of any length, while libsodium's one-shot
// call expects a key of exactly 32 bytes.
Digest hmac_sha256(std::span<const std::byte> body, std::string_view secret) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()),
                              secret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(body.data()),
                                body.size());
  Digest digest{};
  crypto_auth_hmacsha256_final(&state, digest.data());
  // The state is derived from the secret, so it is wiped before the stack frame is given up.
  sodium_memzero(&state, sizeof state);
  return digest;
}

// What both senders share once the header is decoded: the secret's check, the HMAC and a
// comparison whose time does not depend on where the two digests differ.
std::expected<void, WebhookRefusal> compare(std::span<const std::byte> body,
                                            std::string_view secret, const Digest& claimed,
                                            std::string_view header_name) {
  Digest expected = hmac_sha256(body, secret);
  const bool same = sodium_memcmp(expected.data(), claimed.data(), expected.size()) == 0;
  // The computed digest is itself a valid signature for this body. It is wiped once the result is
  // held in `same`, on the matching path as well as the failing one.
  sodium_memzero(expected.data(), expected.size());
  if (!same) {
    return refuse(RefusalReason::Mismatch,
                  std::string(header_name) + " is not this body's signature under the secret");
  }
  return {};
}

std::expected<void, WebhookRefusal> check_inputs(std::optional<std::string_view> header_value,
                                                 std::string_view secret,
                                                 std::string_view header_name) {
  if (!sodium_ready()) {
    return refuse(RefusalReason::CryptoUnavailable, "libsodium could not be initialised");
  }
  if (secret.empty()) {
    return refuse(RefusalReason::NoSecret,
                  "the secret to check " + std::string(header_name) + " with is empty");
  }
  if (!header_value) {
    return refuse(RefusalReason::MissingHeader, "the request has no " + std::string(header_name));
  }
  if (header_value->empty()) {
    return refuse(RefusalReason::EmptyHeader, std::string(header_name) + " is empty");
  }
  return {};
}

// A view over the same memory: the text must outlive the span.
std::span<const std::byte> bytes_of(std::string_view text) noexcept {
  return std::as_bytes(std::span(text.data(), text.size()));
}

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr std::string_view kShopifyHeader = "X-Shopify-Hmac-Sha256";
constexpr std::string_view kGithubHeader = "X-Hub-Signature-256";
constexpr std::string_view kGithubPrefix = "sha256=";

// Shopify's ISO 8601 times as instants: "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or
// "+HH:MM" / "-HH:MM".
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_time(std::string_view text) {
  // Cursor shared by the two lambdas below. Each moves it only when it matches, and never past the
  // end, so `text.size() - at` cannot wrap around.
  std::size_t at = 0;
  auto digits = [&](std::size_t count) -> std::optional<int> {
    if (text.size() - at < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += count;
    return value;
  };
  auto literal = [&](char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  };
  const auto year = digits(4);
  if (!year || !literal('-')) return std::nullopt;
  const auto month = digits(2);
  if (!month || !literal('-')) return std::nullopt;
  const auto day = digits(2);
  if (!day || !(literal('T') || literal('t'))) return std::nullopt;
  const auto hour = digits(2);
  if (!hour || !literal(':')) return std::nullopt;
  const auto minute = digits(2);
  if (!minute || !literal(':')) return std::nullopt;
  const auto second = digits(2);
  if (!second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // ok() rejects days the month does not have, such as 30 February. Second 60 is let through for
  // leap seconds and rolls over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::int64_t nanos = 0;
  if (literal('.')) {
    std::size_t count = 0;
    // The first fraction digit is worth 100,000,000 ns and each further one a tenth of that: ".25"
    // gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so extra digits are
    // consumed but add nothing.
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
      ++count;
    }
    if (count == 0) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  if (!(literal('Z') || literal('z'))) {
    int sign = 0;
    if (literal('+')) sign = 1;
    // Tried only when no '+' was found, so "+-05:00" is not read as having two signs; it fails at
    // the digits that follow.
    if (sign == 0 && literal('-')) sign = -1;
    if (sign == 0) return std::nullopt;
    const auto offset_hours = digits(2);
    if (!offset_hours || !literal(':')) return std::nullopt;
    const auto offset_minutes = digits(2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" is -(5 * 60 + 30) = -330 minutes.
    offset = std::chrono::minutes{sign * (*offset_hours * 60 + *offset_minutes)};
  }
  if (at != text.size()) return std::nullopt;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 10:00:00-04:00 becomes
  // 14:00:00 UTC.
  return std::chrono::sys_days{date} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
         std::chrono::seconds{*second} + std::chrono::nanoseconds{nanos} - offset;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, RefusalReason reason) {
  switch (reason) {
    case RefusalReason::MissingHeader: return out << "MissingHeader";
    case RefusalReason::EmptyHeader: return out << "EmptyHeader";
    case RefusalReason::Malformed: return out << "Malformed";
    case RefusalReason::WrongLength: return out << "WrongLength";
    case RefusalReason::Mismatch: return out << "Mismatch";
    case RefusalReason::NoSecret: return out << "NoSecret";
    case RefusalReason::CryptoUnavailable: return out << "CryptoUnavailable";
  }
  return out << "RefusalReason(" << static_cast<int>(reason) << ")";
}

std::ostream& operator<<(std::ostream& out, const WebhookRefusal& refusal) {
  return out << refusal.reason << ": " << refusal.message;
}

std::expected<void, WebhookRefusal> verify_shopify_hmac(
    std::span<const std::byte> body, std::optional<std::string_view> header_value,
    std::string_view client_secret) {
  if (auto ready = check_inputs(header_value, client_secret, kShopifyHeader); !ready) return ready;
  // Strict standard base64 with its padding, all of it: libsodium stops at the first byte that
  // is not base64, so a header with anything after the digest must not pass as the digest.
  std::vector<unsigned char> decoded(header_value->size());
  std::size_t decoded_size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(decoded.data(), decoded.size(), header_value->data(), header_value->size(),
                        nullptr, &decoded_size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != header_value->data() + header_value->size()) {
    return refuse(RefusalReason::Malformed, std::string(kShopifyHeader) + " is not base64");
  }
  Digest claimed{};
  // 32 bytes take 44 base64 characters, padding included; a 40-character header without padding
  // decodes to 30 bytes and is refused here. The check also keeps the copy below within both
  // buffers.
  if (decoded_size != claimed.size()) {
    return refuse(RefusalReason::WrongLength, std::string(kShopifyHeader) + " decodes to " +
                                                  std::to_string(decoded_size) +
                                                  " bytes, not the 32 of an HMAC-SHA256");
  }
  std::copy_n(decoded.begin(), claimed.size(), claimed.begin());
  return compare(body, client_secret, claimed, kShopifyHeader);
}

std::expected<void, WebhookRefusal> verify_shopify_hmac(
    std::string_view body, std::optional<std::string_view> header_value,
    std::string_view client_secret) {
  return verify_shopify_hmac(bytes_of(body), header_value, client_secret);
}

std::expected<void, WebhookRefusal> verify_github_signature(
    std::span<const std::byte> body, std::optional<std::string_view> header_value,
    std::string_view webhook_secret) {
  if (auto ready = check_inputs(header_value, webhook_secret, kGithubHeader); !ready) return ready;
  if (!header_value->starts_with(kGithubPrefix)) {
    return refuse(RefusalReason::Malformed,
                  std::string(kGithubHeader) + " does not start with \"sha256=\"");
  }
  const std::string_view hex = header_value->substr(kGithubPrefix.size());
  // An empty rest passes this test, so a header of just "sha256=" is refused below as WrongLength
  // with 0 digits.
  if (!std::all_of(hex.begin(), hex.end(), is_hex_digit)) {
    return refuse(RefusalReason::Malformed,
                  std::string(kGithubHeader) + " holds a character that is not a hex digit");
  }
  Digest claimed{};
  // Checked before decoding, so that the digits fill `claimed` exactly: two for each of its 32
  // bytes.
  if (hex.size() != claimed.size() * 2) {
    return refuse(RefusalReason::WrongLength, std::string(kGithubHeader) + " holds " +
                                                  std::to_string(hex.size()) +
                                                  " hex digits, not the 64 of an HMAC-SHA256");
  }
  std::size_t decoded_size = 0;
  if (sodium_hex2bin(claimed.data(), claimed.size(), hex.data(), hex.size(), nullptr, &decoded_size,
                     nullptr) != 0 ||
      decoded_size != claimed.size()) {
    return refuse(RefusalReason::Malformed, std::string(kGithubHeader) + " is not hex");
  }
  return compare(body, webhook_secret, claimed, kGithubHeader);
}

std::expected<void, WebhookRefusal> verify_github_signature(
    std::string_view body, std::optional<std::string_view> header_value,
    std::string_view webhook_secret) {
  return verify_github_signature(bytes_of(body), header_value, webhook_secret);
}

std::ostream& operator<<(std::ostream& out, const ShopifyWebhookIdentity& identity) {
  out << "ShopifyWebhookIdentity{topic: \"" << identity.topic << "\", shop_domain: \""
      << identity.shop_domain << "\", api_version: \"" << identity.api_version
      << "\", webhook_id: \"" << identity.webhook_id << "\", event_id: ";
  if (identity.event_id) {
    out << '"' << *identity.event_id << '"';
  } else {
    // Printed without quotes, which tells an absent value from a header whose text is "none".
    out << "none";
  }
  out << ", triggered_at: ";
  if (identity.triggered_at) {
    out << '"' << *identity.triggered_at << '"';
  } else {
    out << "none";
  }
  return out << '}';
}

std::expected<ShopifyWebhookIdentity, WebhookRefusal> read_shopify_webhook_identity(
    const HeaderLookup& headers) {
  ShopifyWebhookIdentity identity;
  struct Required {
    std::string_view name;
    std::string* field;
  };
  // Pairs each header with the field it fills. The pointers refer to the local `identity`, so they
  // are used only before it is returned. When several headers are missing or empty, the first in
  // this order is the one reported.
  const std::array<Required, 4> required{{
      {"X-Shopify-Topic", &identity.topic},
      {"X-Shopify-Shop-Domain", &identity.shop_domain},
      {"X-Shopify-API-Version", &identity.api_version},
      {"X-Shopify-Webhook-Id", &identity.webhook_id},
  }};
  for (const Required& header : required) {
    std::optional<std::string> value = headers(header.name);
    if (!value) {
      return refuse(RefusalReason::MissingHeader, "the request has no " + std::string(header.name));
    }
    if (value->empty()) {
      return refuse(RefusalReason::EmptyHeader, std::string(header.name) + " is empty");
    }
    *header.field = std::move(*value);
  }
  identity.event_id = headers("X-Shopify-Event-Id");
  // An optional header sent empty is treated as if it had not been sent, so a present value is
  // never an empty string.
  if (identity.event_id && identity.event_id->empty()) identity.event_id.reset();
  identity.triggered_at = headers("X-Shopify-Triggered-At");
  if (identity.triggered_at && identity.triggered_at->empty()) identity.triggered_at.reset();
  return identity;
}

// Compares instants rather than text: 10:00:00-04:00 is not stale against 13:59:59Z of the same
// day, being one second later. Equal times give false. Nullopt means that at least one time could
// not be parsed, an empty one included, and leaves the decision to the caller; the order and
// fulfillment code takes it as false.
std::optional<bool> is_stale(std::string_view incoming, std::string_view held) {
  const auto incoming_time = parse_time(incoming);
  const auto held_time = parse_time(held);
  if (!incoming_time || !held_time) return std::nullopt;
  return *incoming_time < *held_time;
}

}  // namespace service::sync::webhook
