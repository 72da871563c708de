#include "service/sync/shopify_webhooks.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <span>
#include <unordered_set>
#include <utility>

#include "debug_format.hpp"
#include "service/diagnostics.hpp"
#include "service/sync/card_batches.hpp"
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

// What applying one delivery writes: the cards of its order (gathered by the card writer) and
// the marks that say what they show. Deliveries of different orders are written together, one
// commit for the cards and one for the marks and the inbox; the marks commit last, so that a stop
// between the two leaves the deliveries kept, and applying them again writes the same cards.
struct Plan {
  std::vector<sq::WebhookMark> marks;
  std::vector<std::string> dropped;
};

// A delivery read: an order's payload, or a fulfillment's with the order it belongs to.
struct Incoming {
  std::optional<sj::Order> order;
  std::optional<sj::ShopifyFulfillment> fulfillment;
  FulfillmentHead head;
  std::string order_id;  // empty when the payload could not be read
  std::string refusal;   // why, then
};

Incoming read_incoming(const sq::PendingWebhook& pending) {
  Incoming incoming;
  if (is_order_topic(pending.topic)) {
    auto order = sj::read_order(pending.body);
    if (!order) {
      incoming.refusal = order.error().message();
      return incoming;
    }
    incoming.order_id = order->id;
    incoming.order = std::move(*order);
    return incoming;
  }
  auto fulfillment = sj::read_fulfillment(pending.body);
  if (!fulfillment) {
    incoming.refusal = fulfillment.error().message();
    return incoming;
  }
  auto head = read_fulfillment_head(pending.body);
  if (!head) {
    incoming.refusal = "no order_id in the fulfillment";
    return incoming;
  }
  incoming.order_id = head->order_id;
  incoming.head = std::move(*head);
  incoming.fulfillment = std::move(*fulfillment);
  return incoming;
}

std::expected<void, sq::StoreError> plan_order(const sq::SqliteStore& store,
                                               card_batches::CardBatchWriter& cards,
                                               const sq::PendingWebhook& pending,
                                               const sj::Order& order, Plan& plan,
                                               ApplyCounts& counts) {
  auto marks = store.read_webhook_marks(order.id);
  if (!marks) return std::unexpected(std::move(marks.error()));
  const std::string updated_at = order.updated_at.value_or("");
  std::vector<sq::WebhookMark> fulfillment_marks;
  for (sq::WebhookMark& mark : *marks) {
    if (mark.entity_id != order.id) {
      fulfillment_marks.push_back(std::move(mark));
    } else if (known_stale(updated_at, mark.updated_at)) {
      ++counts.stale;
      return {};
    }
  }
  if (auto planned = cards.add(merged_order(order, fulfillment_marks, plan.dropped)); !planned) {
    return planned;
  }
  plan.marks.push_back({order.id, order.id, updated_at, pending.body});
  return {};
}

std::expected<void, sq::StoreError> plan_fulfillment(const sq::SqliteStore& store,
                                                     card_batches::CardBatchWriter& cards,
                                                     const sq::PendingWebhook& pending,
                                                     const Incoming& incoming, Plan& plan,
                                                     ApplyCounts& counts) {
  const sj::ShopifyFulfillment& fulfillment = *incoming.fulfillment;
  const FulfillmentHead& head = incoming.head;
  auto marks = store.read_webhook_marks(head.order_id);
  if (!marks) return std::unexpected(std::move(marks.error()));

  const sq::WebhookMark* order_mark = nullptr;
  std::vector<sq::WebhookMark> fulfillment_marks;
  for (const sq::WebhookMark& mark : *marks) {
    if (mark.entity_id == head.order_id) {
      order_mark = &mark;
    } else if (mark.entity_id == fulfillment.id) {
      if (known_stale(head.updated_at, mark.updated_at)) {
        ++counts.stale;
        return {};
      }
    } else {
      fulfillment_marks.push_back(mark);
    }
  }
  sq::WebhookMark own{fulfillment.id, head.order_id, head.updated_at, pending.body};
  if (order_mark == nullptr) {
    // Without the order's payload there are no line items to make a card from: the fulfillment
    // waits for the order's next webhook, or for the next fetch to bring the order whole.
    ++counts.deferred;
    plan.marks.push_back(std::move(own));
    return {};
  }
  if (!strictly_newer(head.updated_at, order_mark->updated_at)) {
    ++counts.stale;
    return {};
  }
  auto order = sj::read_order(order_mark->body);
  if (!order) {
    service::warn("[shopify_webhooks] the order kept for " + pending.topic + " delivery " +
                  pending.event_key + " cannot be read: " + order.error().message());
    ++counts.refused;
    return {};
  }
  fulfillment_marks.push_back(own);
  if (auto planned = cards.add(merged_order(std::move(*order), fulfillment_marks, plan.dropped));
      !planned) {
    return planned;
  }
  plan.marks.push_back(std::move(own));
  return {};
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
  ApplyCounts planned_counts;
  Plan plan;
  // The loop writes before a second delivery of an order, so the writer never has to on its own.
  card_batches::CardBatchWriter cards(store, pending->size());
  std::vector<std::int64_t> ids;
  std::unordered_set<std::string> orders;
  const auto flush = [&]() -> std::expected<void, sq::StoreError> {
    if (ids.empty()) return {};
    if (auto written = cards.flush(); !written) return written;
    if (auto finished = store.finish_webhooks(ids, plan.marks, plan.dropped); !finished) {
      return finished;
    }
    planned_counts.deliveries = ids.size();
    planned_counts.added = cards.counts.added;
    planned_counts.updated = cards.counts.updated;
    planned_counts.unchanged = cards.counts.unchanged;
    cards.counts = {};
    counts += planned_counts;
    planned_counts = {};
    plan = {};
    ids.clear();
    orders.clear();
    return {};
  };
  for (const sq::PendingWebhook& next : *pending) {
    const Incoming incoming = read_incoming(next);
    if (incoming.order_id.empty()) {
      // The event key begins with the topic already.
      service::warn("[shopify_webhooks] delivery " + next.event_key +
                    " not applied: " + incoming.refusal);
      ++planned_counts.refused;
      ids.push_back(next.id);
      continue;
    }
    // A second delivery of an order must see what the first wrote.
    if (orders.contains(incoming.order_id)) {
      if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    }
    orders.insert(incoming.order_id);
    auto planned = incoming.order
                       ? plan_order(store, cards, next, *incoming.order, plan, planned_counts)
                       : plan_fulfillment(store, cards, next, incoming, plan, planned_counts);
    if (!planned) return std::unexpected(std::move(planned.error()));
    ids.push_back(next.id);
  }
  if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
  return counts;
}

}  // namespace service::sync::shopify_webhooks
