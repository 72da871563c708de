#include "service/sync/shopify_webhooks.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <span>
#include <utility>

#include "debug_format.hpp"
#include "service/diagnostics.hpp"
#include "service/sync/shopify_json.hpp"
#include "unicode.hpp"

namespace service::sync::shopify_webhooks {
namespace {

namespace sq = db::sqlite;
namespace sj = shopify_json;

bool same_domain(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool is_order_topic(std::string_view topic) {
  return topic.starts_with("orders/");
}

Answer answer(Outcome outcome, std::string message) {
  int status = 200;
  switch (outcome) {
    case Outcome::Recorded:
    case Outcome::Duplicate:
    case Outcome::Ignored: status = 200; break;
    case Outcome::Unauthorized: status = 401; break;
    case Outcome::WrongShop: status = 403; break;
    case Outcome::Malformed: status = 400; break;
    case Outcome::Unavailable: status = 503; break;
  }
  return Answer{outcome, status, std::move(message)};
}

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a fulfillment payload says beyond the projection's record: the order it belongs to and
// when it last changed. REST sends the order's numeric id.
struct FulfillmentHead {
  std::string order_id;
  std::string updated_at;
};

std::optional<FulfillmentHead> read_fulfillment_head(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(body);
  simdjson::dom::element document;
  if (parser.parse(padded).get(document) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::element fulfillment = document;
  if (simdjson::dom::element wrapped; document["fulfillment"].get(wrapped) == simdjson::SUCCESS) {
    fulfillment = wrapped;
  }
  std::uint64_t order_number = 0;
  std::string_view updated_at;
  if (fulfillment["order_id"].get(order_number) != simdjson::SUCCESS) return std::nullopt;
  if (fulfillment["updated_at"].get(updated_at) != simdjson::SUCCESS) updated_at = {};
  return FulfillmentHead{"gid://shopify/Order/" + std::to_string(order_number),
                         std::string(updated_at)};
}

// True only when `later` is known to be strictly newer than `earlier`.
bool strictly_newer(std::string_view later, std::string_view earlier) {
  return webhook::is_stale(earlier, later).value_or(false);
}

// True only when `incoming` is known to be older than `held`.
bool known_stale(std::string_view incoming, std::string_view held) {
  return webhook::is_stale(incoming, held).value_or(false);
}

// The order as the cards should show it: the order's own payload, with each fulfillment that a
// fulfillment webhook brought later put in place of the one the order held. Marks that the
// order's payload has overtaken go to `dropped`.
sj::Order merged_order(sj::Order order, std::span<const sq::WebhookMark> fulfillment_marks,
                       std::vector<std::string>& dropped) {
  const std::string order_time = order.updated_at.value_or("");
  for (const sq::WebhookMark& mark : fulfillment_marks) {
    if (!strictly_newer(mark.updated_at, order_time)) {
      dropped.push_back(mark.entity_id);
      continue;
    }
    auto fulfillment = sj::read_fulfillment(mark.body);
    if (!fulfillment) {
      dropped.push_back(mark.entity_id);
      continue;
    }
    auto held = std::ranges::find(order.fulfillments, fulfillment->id, &sj::ShopifyFulfillment::id);
    if (held == order.fulfillments.end()) {
      order.fulfillments.push_back(std::move(*fulfillment));
    } else {
      *held = std::move(*fulfillment);
    }
  }
  return order;
}

// Writes the cards of `order` (a new one named after the order where it has none) and counts
// what changed.
std::expected<void, sq::StoreError> write_cards(const sq::SqliteStore& store,
                                                const sj::Order& order, ApplyCounts& counts) {
  const std::string ids[] = {order.id};
  auto existing = store.read_cards_by_shopify_order_ids(ids);
  if (!existing) return std::unexpected(std::move(existing.error()));
  std::vector<sq::CardRow> writes;
  if (existing->empty()) {
    sq::CardRow card;
    card.card_id = order.id;
    sj::fill_card_from_order(order, card);
    writes.push_back(std::move(card));
  } else {
    for (const sq::CardRow& card : *existing) {
      sq::CardRow updated = card;
      sj::fill_card_from_order(order, updated);
      if (updated != card) writes.push_back(std::move(updated));
    }
  }
  if (!writes.empty()) {
    if (auto written = store.upsert_cards(writes); !written) return written;
  }
  ++(existing->empty() ? counts.added : writes.empty() ? counts.unchanged : counts.updated);
  return {};
}

std::expected<void, sq::StoreError> refuse(const sq::SqliteStore& store,
                                           const sq::PendingWebhook& pending, std::string why,
                                           ApplyCounts& counts) {
  service::warn("[shopify_webhooks] " + pending.topic + " delivery " + pending.event_key +
                " not applied: " + why);
  ++counts.refused;
  return store.finish_webhook(pending.id, {});
}

std::expected<void, sq::StoreError> apply_order(const sq::SqliteStore& store,
                                                const sq::PendingWebhook& pending,
                                                ApplyCounts& counts) {
  auto order = sj::read_order(pending.body);
  if (!order) return refuse(store, pending, order.error().message(), counts);
  auto marks = store.read_webhook_marks(order->id);
  if (!marks) return std::unexpected(std::move(marks.error()));
  const std::string updated_at = order->updated_at.value_or("");
  std::vector<sq::WebhookMark> fulfillment_marks;
  for (sq::WebhookMark& mark : *marks) {
    if (mark.entity_id != order->id) {
      fulfillment_marks.push_back(std::move(mark));
    } else if (known_stale(updated_at, mark.updated_at)) {
      ++counts.stale;
      return store.finish_webhook(pending.id, {});
    }
  }
  std::vector<std::string> dropped;
  const sj::Order shown = merged_order(*order, fulfillment_marks, dropped);
  if (auto written = write_cards(store, shown, counts); !written) return written;
  const sq::WebhookMark own{order->id, order->id, updated_at, pending.body};
  return store.finish_webhook(pending.id, std::span(&own, 1), dropped);
}

std::expected<void, sq::StoreError> apply_fulfillment(const sq::SqliteStore& store,
                                                      const sq::PendingWebhook& pending,
                                                      ApplyCounts& counts) {
  auto fulfillment = sj::read_fulfillment(pending.body);
  if (!fulfillment) return refuse(store, pending, fulfillment.error().message(), counts);
  const auto head = read_fulfillment_head(pending.body);
  if (!head) return refuse(store, pending, "no order_id in the fulfillment", counts);
  auto marks = store.read_webhook_marks(head->order_id);
  if (!marks) return std::unexpected(std::move(marks.error()));

  const sq::WebhookMark* order_mark = nullptr;
  std::vector<sq::WebhookMark> fulfillment_marks;
  for (const sq::WebhookMark& mark : *marks) {
    if (mark.entity_id == head->order_id) {
      order_mark = &mark;
    } else if (mark.entity_id == fulfillment->id) {
      if (known_stale(head->updated_at, mark.updated_at)) {
        ++counts.stale;
        return store.finish_webhook(pending.id, {});
      }
    } else {
      fulfillment_marks.push_back(mark);
    }
  }
  const sq::WebhookMark own{fulfillment->id, head->order_id, head->updated_at, pending.body};
  if (order_mark == nullptr) {
    // Without the order's payload there are no line items to make a card from: the fulfillment
    // waits for the order's next webhook, or for the next fetch to bring the order whole.
    ++counts.deferred;
    return store.finish_webhook(pending.id, std::span(&own, 1));
  }
  if (!strictly_newer(head->updated_at, order_mark->updated_at)) {
    ++counts.stale;
    return store.finish_webhook(pending.id, {});
  }
  auto order = sj::read_order(order_mark->body);
  if (!order)
    return refuse(store, pending, "the order kept for it: " + order.error().message(), counts);
  fulfillment_marks.push_back(own);
  std::vector<std::string> dropped;
  const sj::Order shown = merged_order(std::move(*order), fulfillment_marks, dropped);
  if (auto written = write_cards(store, shown, counts); !written) return written;
  return store.finish_webhook(pending.id, std::span(&own, 1), dropped);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, Outcome outcome) {
  switch (outcome) {
    case Outcome::Recorded: return out << "Recorded";
    case Outcome::Duplicate: return out << "Duplicate";
    case Outcome::Ignored: return out << "Ignored";
    case Outcome::Unauthorized: return out << "Unauthorized";
    case Outcome::WrongShop: return out << "WrongShop";
    case Outcome::Malformed: return out << "Malformed";
    case Outcome::Unavailable: return out << "Unavailable";
  }
  return out << "Outcome(" << static_cast<int>(outcome) << ")";
}

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  service::detail::DebugStruct(out, "Answer")
      .field("outcome", answer.outcome)
      .field("status", answer.status)
      .field("message", answer.message);
  return out;
}

ApplyCounts& ApplyCounts::operator+=(const ApplyCounts& other) {
  deliveries += other.deliveries;
  added += other.added;
  updated += other.updated;
  unchanged += other.unchanged;
  stale += other.stale;
  deferred += other.deferred;
  refused += other.refused;
  return *this;
}

std::ostream& operator<<(std::ostream& out, const ApplyCounts& counts) {
  service::detail::DebugStruct(out, "ApplyCounts")
      .field("deliveries", counts.deliveries)
      .field("added", counts.added)
      .field("updated", counts.updated)
      .field("unchanged", counts.unchanged)
      .field("stale", counts.stale)
      .field("deferred", counts.deferred)
      .field("refused", counts.refused);
  return out;
}

// A delivery waiting for the commit that keeps it; owned by the receive() call that waits.
struct Receiver::Waiting {
  sq::ReceivedWebhook webhook;
  bool done = false;
  std::expected<bool, std::string> fresh = false;
};

Receiver::Receiver(const sq::SqliteStore& store, std::string client_secret, ReceiverOptions options)
    : store_(store), client_secret_(std::move(client_secret)), options_(std::move(options)) {
  if (options_.max_group == 0) options_.max_group = 1;
}

Receiver::~Receiver() = default;

std::int64_t Receiver::now() const {
  return options_.now ? options_.now() : system_seconds();
}

std::expected<Checked, Answer> Receiver::check(const webhook::HeaderLookup& headers,
                                               std::string_view body) const {
  // Nothing of the request is trusted, its headers included, before the body's signature is.
  const std::optional<std::string> signature = headers("X-Shopify-Hmac-Sha256");
  if (auto verified = webhook::verify_shopify_hmac(
          body, signature ? std::optional<std::string_view>(*signature) : std::nullopt,
          client_secret_);
      !verified) {
    if (verified.error().reason == webhook::RefusalReason::NoSecret ||
        verified.error().reason == webhook::RefusalReason::CryptoUnavailable) {
      return std::unexpected(answer(Outcome::Unavailable, verified.error().message));
    }
    return std::unexpected(answer(Outcome::Unauthorized, verified.error().message));
  }
  auto identity = webhook::read_shopify_webhook_identity(headers);
  if (!identity) return std::unexpected(answer(Outcome::Malformed, identity.error().message));
  if (!same_domain(identity->shop_domain, options_.shop_domain)) {
    return std::unexpected(
        answer(Outcome::WrongShop,
               "a delivery for another shop: " + service::one_line(identity->shop_domain)));
  }
  if (std::ranges::find(kTopics, identity->topic) == kTopics.end()) {
    return std::unexpected(
        answer(Outcome::Ignored, "topic not followed: " + service::one_line(identity->topic)));
  }
  if (!service::detail::is_valid_utf8(body)) {
    return std::unexpected(answer(Outcome::Malformed, "the body is not UTF-8"));
  }
  // One event may reach more than one topic (an order's fulfillment is both orders/updated and
  // orders/fulfilled); each topic's delivery is applied once.
  return Checked{identity->topic + " " + identity->dedupe_key(), identity->topic};
}

Answer Receiver::receive(const webhook::HeaderLookup& headers, std::string_view body) {
  auto checked = check(headers, body);
  if (!checked) return std::move(checked.error());
  Waiting waiting{.webhook = {.event_key = std::move(checked->event_key),
                              .topic = std::move(checked->topic),
                              .body = std::string(body),
                              .received_at = now()}};
  record(waiting);
  if (!waiting.fresh) return answer(Outcome::Unavailable, "not kept: " + waiting.fresh.error());
  return *waiting.fresh ? answer(Outcome::Recorded, "recorded")
                        : answer(Outcome::Duplicate, "already received");
}

void Receiver::record(Waiting& waiting) {
  std::unique_lock lock(mutex_);
  queue_.push_back(&waiting);
  while (!waiting.done) {
    if (committing_) {
      committed_.wait(lock);
      continue;
    }
    // This caller commits for everyone waiting; the others wait for its commit, and whoever is
    // left over when it ends commits the next group.
    committing_ = true;
    const std::size_t taken = std::min(queue_.size(), options_.max_group);
    std::vector<Waiting*> group(queue_.begin(),
                                queue_.begin() + static_cast<std::ptrdiff_t>(taken));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
    lock.unlock();

    std::vector<sq::ReceivedWebhook> webhooks;
    webhooks.reserve(group.size());
    for (Waiting* each : group) webhooks.push_back(std::move(each->webhook));
    const std::int64_t keep_until =
        now() + static_cast<std::int64_t>(options_.keep_event_ids.count());
    auto kept = store_.record_webhooks(webhooks, keep_until);
    const bool any_new = kept && std::ranges::find(*kept, true) != kept->end();

    lock.lock();
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (kept) {
        group[i]->fresh = (*kept)[i];
      } else {
        group[i]->fresh = std::unexpected(kept.error().message());
      }
      group[i]->done = true;
    }
    committing_ = false;
    committed_.notify_all();
    if (any_new && options_.on_recorded) {
      lock.unlock();
      options_.on_recorded();
      lock.lock();
    }
  }
}

std::expected<ApplyCounts, sq::StoreError> apply_pending(const sq::SqliteStore& store,
                                                         std::size_t limit) {
  auto pending = store.read_pending_webhooks(limit);
  if (!pending) return std::unexpected(std::move(pending.error()));
  ApplyCounts counts;
  for (const sq::PendingWebhook& next : *pending) {
    auto applied = is_order_topic(next.topic) ? apply_order(store, next, counts)
                                              : apply_fulfillment(store, next, counts);
    if (!applied) return std::unexpected(std::move(applied.error()));
    ++counts.deliveries;
  }
  return counts;
}

}  // namespace service::sync::shopify_webhooks
