// Whether a webhook delivery really comes from its sender, and which delivery it is.
//
// Check the signature on the body exactly as it came off the wire, before anything parses it:
// a body that was parsed and written out again is other bytes (Shopify writes "\/" and "\u0026"
// where a serializer writes "/" and "&"), so its signature fails, and a check that ran on a
// re-serialised body would vouch for bytes that Shopify never signed.
//
//   namespace webhook = service::sync::webhook;
//   const std::string& body = request.body;  // raw bytes, not a parsed value
//   auto signed_by_shopify =
//       webhook::verify_shopify_hmac(body, request.header("X-Shopify-Hmac-Sha256"), secret);
//   if (!signed_by_shopify) return reply(401, signed_by_shopify.error().message);
//   auto identity = webhook::read_shopify_webhook_identity(
//       [&](std::string_view name) { return request.header(name); });
//   if (!identity) return reply(400, identity.error().message);
//   if (already_seen(identity->dedupe_key())) return reply(200);  // a retry of a delivery
//   auto order = service::sync::shopify_json::read_order(body);    // now parse
//
// Shopify retries a delivery that got no 2xx answer (up to 8 times over 4 hours) with the same
// body and the same event id, and deliveries may arrive out of order: `is_stale` tells whether an
// order's `updated_at` is older than the one a card already holds, so an old payload never rolls
// a card back.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace service::sync::webhook {

enum class RefusalReason {
  MissingHeader,      // the signature (or an identity) header is absent
  EmptyHeader,        // present but empty
  Malformed,          // not base64 (Shopify) or not "sha256=" and 64 hex digits (GitHub)
  WrongLength,        // decodes to other than the 32 bytes of an HMAC-SHA256
  Mismatch,           // well formed, but not the body's signature under this secret
  NoSecret,           // the app's secret is empty: anyone could sign with it
  CryptoUnavailable,  // libsodium could not start
};

std::ostream& operator<<(std::ostream& out, RefusalReason reason);

// Why a delivery was refused. The message names the header and what was wrong with it; it never
// holds the secret or the signature's value.
struct WebhookRefusal {
  RefusalReason reason = RefusalReason::Mismatch;
  std::string message;

  bool operator==(const WebhookRefusal&) const = default;
};

std::ostream& operator<<(std::ostream& out, const WebhookRefusal& refusal);

// Shopify: `header_value` is the X-Shopify-Hmac-Sha256 header (nullopt when the request has
// none), the base64 of HMAC-SHA256(client_secret, body). Compared in constant time.
[[nodiscard]] std::expected<void, WebhookRefusal> verify_shopify_hmac(
    std::string_view body, std::optional<std::string_view> header_value,
    std::string_view client_secret);
[[nodiscard]] std::expected<void, WebhookRefusal> verify_shopify_hmac(
    std::span<const std::byte> body, std::optional<std::string_view> header_value,
    std::string_view client_secret);

// GitHub: `header_value` is the X-Hub-Signature-256 header, "sha256=" and the lower- or
// upper-case hex of HMAC-SHA256(webhook_secret, body). Compared in constant time.
[[nodiscard]] std::expected<void, WebhookRefusal> verify_github_signature(
    std::string_view body, std::optional<std::string_view> header_value,
    std::string_view webhook_secret);
[[nodiscard]] std::expected<void, WebhookRefusal> verify_github_signature(
    std::span<const std::byte> body, std::optional<std::string_view> header_value,
    std::string_view webhook_secret);

// Which delivery a Shopify webhook request is, from its headers.
struct ShopifyWebhookIdentity {
  std::string topic;        // X-Shopify-Topic, such as "orders/updated"
  std::string shop_domain;  // X-Shopify-Shop-Domain, such as "example.myshopify.com"
  std::string api_version;  // X-Shopify-API-Version, such as "2026-01"
  std::string webhook_id;   // X-Shopify-Webhook-Id
  // X-Shopify-Event-Id: the same on every delivery of one event, retries included.
  std::optional<std::string> event_id;
  std::optional<std::string> triggered_at;  // X-Shopify-Triggered-At, as Shopify wrote it

  // What identifies a repeat of this delivery: the event id, or the webhook id where Shopify sent
  // no event id.
  [[nodiscard]] const std::string& dedupe_key() const noexcept {
    return event_id ? *event_id : webhook_id;
  }

  bool operator==(const ShopifyWebhookIdentity&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ShopifyWebhookIdentity& identity);

// Looks up one request header by its name as Shopify spells it ("X-Shopify-Topic"); HTTP header
// names are case-insensitive, so the lookup must ignore case. Nothing for an absent header.
using HeaderLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The topic, shop domain, API version and webhook id must be present and not empty; the event
// id and trigger time are kept where sent.
[[nodiscard]] std::expected<ShopifyWebhookIdentity, WebhookRefusal> read_shopify_webhook_identity(
    const HeaderLookup& headers);

// Whether an order whose `updated_at` is `incoming` is older than the `held` one a card was last
// filled from (an equal time is not stale: a retry of the same delivery may be applied again).
// Both in Shopify's ISO 8601 form ("2026-01-10T11:00:00-05:00", "2026-01-10T16:00:00.123Z"),
// compared as instants. Nothing when either cannot be read as such a time.
[[nodiscard]] std::optional<bool> is_stale(std::string_view incoming, std::string_view held);

}  // namespace service::sync::webhook
