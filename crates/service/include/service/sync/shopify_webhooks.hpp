// Shopify's order and fulfillment webhooks into the store: a delivery is verified on its raw
// body, kept durably and answered at once; it reaches the cards later, oldest first, unless a
// newer state of its order got there before it.
//
//   namespace hooks = service::sync::shopify_webhooks;
//   hooks::Receiver receiver(store, client_secret, {.shop_domain = "example.myshopify.com"});
//   // on each request, from any thread:
//   hooks::Answer answer = receiver.receive(header_lookup, raw_body);
//   reply(answer.status, answer.message);
//   // elsewhere, when the receiver has recorded something (or on a timer):
//   auto applied = hooks::apply_pending(store);
//
// Shopify gives a delivery 5 seconds and retries one that got no 2xx answer, with the same body
// and event id, for up to 4 hours; so the answer waits only for the check and one durable commit
// (shared by the deliveries that arrive together), and a repeated event is answered 200 and
// dropped. Applying is idempotent: a delivery whose cards were written but which was not yet
// taken out of the inbox (the process stopped between the two) is applied again to the same
// result.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/db/sqlite.hpp"
#include "service/sync/webhook.hpp"

namespace service::sync::shopify_webhooks {

// The topics whose payloads reach the cards.
inline constexpr std::array<std::string_view, 5> kTopics = {
    "orders/create", "orders/updated", "orders/fulfilled", "fulfillments/create",
    "fulfillments/update"};

struct ReceiverOptions {
  // The shop whose deliveries are taken, as X-Shopify-Shop-Domain names it
  // ("example.myshopify.com"). One app's client secret signs the deliveries of every shop that
  // installed it, so a signature alone does not say the delivery is for this store.
  std::string shop_domain;
  // How long an event id is remembered. Longer than Shopify's 4 hours of retries.
  std::chrono::seconds keep_event_ids = std::chrono::hours(48);
  // Seconds since 1970-01-01T00:00:00Z; the system clock when empty.
  std::function<std::int64_t()> now = {};
  // Called after a commit that kept at least one new delivery, outside the receiver's lock.
  std::function<void()> on_recorded = {};
  // The most deliveries one commit takes.
  std::size_t max_group = 256;
};

enum class Outcome {
  Recorded,      // 200: kept, to be applied
  Duplicate,     // 200: an event already kept; dropped
  Ignored,       // 200: signed and for this shop, but of a topic the cards do not follow
  Unauthorized,  // 401: no signature, or not the body's signature under the client secret
  WrongShop,     // 403: signed, but for another shop
  Malformed,     // 400: identity headers missing, or a body that is not UTF-8
  Unavailable,   // 503: the store could not keep it; Shopify will retry
};

std::ostream& operator<<(std::ostream& out, Outcome outcome);

// What a request is answered. `message` is for the log line and the body of the answer; it never
// holds the secret, the signature or the payload.
struct Answer {
  Outcome outcome = Outcome::Unavailable;
  int status = 503;
  std::string message;

  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer);

// A delivery that passed every check, ready to be kept.
struct Checked {
  std::string event_key;  // the topic and the event id: what a repeat of the delivery shares
  std::string topic;

  bool operator==(const Checked&) const = default;
};

// Verifies and keeps deliveries. `receive` may be called from many threads at once; deliveries
// that wait for the store while a commit runs go into the next commit together.
class Receiver {
 public:
  Receiver(const db::sqlite::SqliteStore& store, std::string client_secret,
           ReceiverOptions options);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Returns once the delivery is refused, or kept durably (or found to be a repeat). The body
  // must be the request's bytes exactly as received.
  [[nodiscard]] Answer receive(const webhook::HeaderLookup& headers, std::string_view body);

  // The checks of `receive` alone, in its order: the signature first, then the identity, the
  // shop, the topic and the body's encoding. Writes nothing.
  [[nodiscard]] std::expected<Checked, Answer> check(const webhook::HeaderLookup& headers,
                                                     std::string_view body) const;

 private:
  struct Waiting;

  [[nodiscard]] std::int64_t now() const;
  void record(Waiting& waiting);

  const db::sqlite::SqliteStore& store_;
  std::string client_secret_;
  ReceiverOptions options_;

  std::mutex mutex_;
  std::condition_variable committed_;
  std::vector<Waiting*> queue_;
  bool committing_ = false;
};

// What one apply_pending did with the deliveries it took.
struct ApplyCounts {
  std::uint64_t deliveries = 0;  // taken out of the inbox
  std::uint64_t added = 0;       // cards made for orders that had none
  std::uint64_t updated = 0;     // orders whose cards changed
  std::uint64_t unchanged = 0;   // orders whose cards already showed the payload
  std::uint64_t stale = 0;       // payloads older than what the cards show; not applied
  std::uint64_t deferred = 0;    // fulfillments of an order no webhook brought yet; kept
  std::uint64_t refused = 0;     // payloads that could not be read; dropped with a warning line

  bool operator==(const ApplyCounts&) const = default;
  ApplyCounts& operator+=(const ApplyCounts& other);
};

std::ostream& operator<<(std::ostream& out, const ApplyCounts& counts);

// Applies up to `limit` kept deliveries, oldest first. Deliveries of different orders share one
// commit of their cards and one of their marks; a second delivery of the same order waits for
// the first's commits. Stops at the first store failure, leaving the deliveries not yet
// committed kept (their counts are not returned then).
[[nodiscard]] std::expected<ApplyCounts, db::sqlite::StoreError> apply_pending(
    const db::sqlite::SqliteStore& store, std::size_t limit = 256);

}  // namespace service::sync::shopify_webhooks
