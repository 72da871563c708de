// The records of the store's webhook inbox: deliveries kept until they are applied, the event
// keys that tell a repeated delivery from a new one, and the newest state of each order (and
// fulfillment) that has reached the cards through a webhook.
//
//   store.record_webhooks(received, now + retention);   // true for each new delivery
//   for (const PendingWebhook& next : *store.read_pending_webhooks(100)) apply(next);
//
// Their tables are the inbox's own: created by its operations when first needed, outside the
// migration history, so that a store without them is an ordinary store.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace service::db::sqlite {

// A delivery as it arrived, verified, to be kept until it is applied.
struct ReceivedWebhook {
  std::string event_key;  // equal for every delivery of the same event (a retry, a duplicate)
  std::string topic;      // such as "orders/updated"
  std::string body;       // the raw request body; UTF-8
  std::int64_t received_at = 0;  // seconds since 1970-01-01T00:00:00Z

  bool operator==(const ReceivedWebhook&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ReceivedWebhook& webhook);

// A kept delivery not yet applied; `id` orders deliveries as they were recorded.
struct PendingWebhook {
  std::int64_t id = 0;
  std::string event_key;
  std::string topic;
  std::string body;
  std::int64_t received_at = 0;

  bool operator==(const PendingWebhook&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PendingWebhook& webhook);

// The newest state of an order, or of one of its fulfillments, that has reached the cards
// through a webhook: its `updated_at` as Shopify wrote it, and the payload itself, from which a
// later fulfillment webhook rebuilds the whole order.
struct WebhookMark {
  std::string entity_id;  // "gid://shopify/Order/N" or "gid://shopify/Fulfillment/N"
  std::string order_id;   // the order's id; equal to entity_id for the order itself
  std::string updated_at;
  std::string body;

  bool operator==(const WebhookMark&) const = default;
};

std::ostream& operator<<(std::ostream& out, const WebhookMark& mark);

}  // namespace service::db::sqlite
