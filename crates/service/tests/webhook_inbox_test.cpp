// Shopify webhooks from the request to the cards: verified, kept, deduplicated and applied
// unless older than what the cards show, on a store file.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "header_lookup.hpp"
#include "service/sync/shopify_webhooks.hpp"
#include "shopify_signing.hpp"
#include "sqlite_test_support.hpp"

namespace {

namespace sq = service::db::sqlite;
namespace hooks = service::sync::shopify_webhooks;
using sq::testing::query_int;
using sq::testing::TempDirectory;

// The receiver is built with this secret and sign() uses it by default, so a delivery verifies
// unless a test changes its signature.
constexpr std::string_view kSecret = "shpss_test_client_secret";
constexpr std::string_view kShop = "example.myshopify.com";

// Signs the exact bytes of the body; another secret gives a well-formed signature that the
// receiver must refuse.
std::string sign(std::string_view body, std::string_view secret = kSecret) {
  return service::test_signing::shopify_signature(body, secret);
}

// An orders/* payload as REST writes it.
std::string order_body(std::string_view updated_at, std::string_view email,
                       std::string_view title = "Headset", int order = 450789469) {
  // The number is written twice, as the REST id and inside the gid, where the raw string keeps the
  // JSON escapes \/ that a parser reads as plain slashes. The arguments are spliced in unescaped,
  // so they must hold no quotes or backslashes. With no fulfillments listed, the order alone gives
  // the shipment status "Preparing".
  const std::string id = std::to_string(order);
  return R"({"id":)" + id + R"(,"admin_graphql_api_id":"gid:\/\/shopify\/Order\/)" + id +
         R"(","name":"#1001","email":")" + std::string(email) + R"(","updated_at":")" +
         std::string(updated_at) +
         R"(","line_items":[{"id":466157049,"product_id":632910392,"title":")" +
         std::string(title) + R"(","quantity":1}],"fulfillments":[]})";
}

// Names its order only by order_id, which matches the default order of order_body. It carries no
// email or title, so it cannot fill a card by itself.
std::string fulfillment_body(std::string_view updated_at, std::string_view shipment_status) {
  return R"({"id":255858046,"order_id":450789469,"status":"success","shipment_status":")" +
         std::string(shipment_status) + R"(","updated_at":")" + std::string(updated_at) +
         R"(","line_items":[{"id":466157049,"product_id":632910392,"quantity":1}]})";
}

// The gid that order_body writes for its default order, once unescaped.
constexpr std::string_view kOrderId = "gid://shopify/Order/450789469";

// One request as the receiver sees it. The signature covers the body alone, so a test can change
// or drop another header and still have a correctly signed delivery.
struct Delivery {
  std::map<std::string, std::string> headers;
  std::string body;

  [[nodiscard]] service::sync::webhook::HeaderLookup lookup() const {
    return service::test_headers::header_lookup(headers);
  }
};

Delivery delivery(std::string topic, std::string body, std::string event_id) {
  // A braced list is evaluated from left to right, so sign(body) reads the body before the last
  // member moves it away.
  return Delivery{{{"X-Shopify-Topic", std::move(topic)},
                   {"X-Shopify-Hmac-Sha256", sign(body)},
                   {"X-Shopify-Shop-Domain", std::string(kShop)},
                   {"X-Shopify-API-Version", "2026-10"},
                   {"X-Shopify-Webhook-Id", "wh-" + event_id},
                   {"X-Shopify-Event-Id", event_id},
                   {"X-Shopify-Triggered-At", "2026-12-01T15:00:00Z"}},
                  std::move(body)};
}

// Each test gets a fresh fixture, so it starts with an empty store file. A test plays both halves
// of the work itself: receive() puts a delivery in the inbox, and nothing reaches the cards until
// it calls apply().
class WebhookInbox : public ::testing::Test {
 protected:
  WebhookInbox()
      : store_(sq::testing::open_file_store(directory_ / "store.db")),
        receiver_(store_, std::string(kSecret),
                  {.shop_domain = std::string(kShop), .now = [this] { return now_; }}) {}

  hooks::Answer receive(const Delivery& request) {
    return receiver_.receive(request.lookup(), request.body);
  }

  // Takes all that is pending in one call. A failure is recorded and gives zero counts, so the
  // test goes on to its own expectations instead of ending on an exception.
  hooks::ApplyCounts apply() {
    auto applied = hooks::apply_pending(store_);
    EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error().message());
    return applied.value_or(hooks::ApplyCounts{});
  }

  // Throws because GoogleTest's ASSERT macros need a function returning void; the exception still
  // fails the test. Asking for exactly one card also catches a second card made for the same
  // order.
  sq::CardRow the_card(std::string order_id = std::string(kOrderId)) {
    const std::string ids[] = {std::move(order_id)};
    auto cards = store_.read_cards_by_shopify_order_ids(ids);
    if (!cards || cards->size() != 1) throw std::runtime_error("expected exactly one card");
    return cards->front();
  }

  // Counts the tables themselves, not their rows: 0 means that no delivery so far has even caused
  // the inbox to be created.
  std::int64_t inbox_tables() {
    return query_int(store_,
                     "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'shopify_webhook_%'");
  }

  // The order of these members matters: the store opens a file inside the directory, and the
  // receiver is given the store. Destruction runs backwards, so the store goes before its
  // directory.
  TempDirectory directory_;
  sq::SqliteStore store_;
  // The receiver's clock, in seconds. The lambda given to the receiver reads it at each call, so a
  // test moves time by adding to it.
  std::int64_t now_ = 1'800'000'000;
  hooks::Receiver receiver_;
};

TEST_F(WebhookInbox, SignedOrderUpdateReachesTheCardAfterTheAnswer) {
  const auto answer =
      receive(delivery("orders/updated", order_body("2026-12-01T10:00:00-05:00", "a@x.io"), "e1"));
  EXPECT_EQ(answer.outcome, hooks::Outcome::Recorded);
  EXPECT_EQ(answer.status, 200);
  // Kept, not applied yet: the answer does not wait for the cards.
  EXPECT_EQ(store_.count_pending_webhooks().value(), 1);
  EXPECT_TRUE(store_.read_all_cards().value().empty());

  // The comparison takes in the whole struct: counts not named here must be zero.
  EXPECT_EQ(apply(), (hooks::ApplyCounts{.deliveries = 1, .added = 1}));
  const sq::CardRow card = the_card();
  EXPECT_EQ(card.email, "a@x.io");
  EXPECT_EQ(card.product_names, std::vector<std::string>{"Headset"});
  EXPECT_EQ(card.shipment_status, "Preparing");
  EXPECT_EQ(store_.count_pending_webhooks().value(), 0);

  // A later state of the same order updates the card it made.
  ASSERT_EQ(receive(delivery("orders/updated", order_body("2026-12-01T16:00:00Z", "b@x.io"), "e2"))
                .outcome,
            hooks::Outcome::Recorded);
  // 10:00 at -05:00 is 15:00Z, so this payload of 16:00Z is an hour newer and is applied to the
  // existing card.
  EXPECT_EQ(apply(), (hooks::ApplyCounts{.deliveries = 1, .updated = 1}));
  EXPECT_EQ(the_card().email, "b@x.io");
}

TEST_F(WebhookInbox, UnverifiedDeliveriesAreRefusedAndWrittenNowhere) {
  const std::string body = order_body("2026-12-01T10:00:00-05:00", "a@x.io");
  struct Case {
    const char* name;
    // nullopt removes the header, while an empty string sends it without a value; both must be
    // refused.
    std::optional<std::string> signature;
  };
  const Case cases[] = {
      {"no signature", std::nullopt},
      {"empty signature", ""},
      {"signed with another secret", sign(body, "shpss_someone_else")},
      {"the signature of another body", sign(body + " ")},
      {"not base64", "%%%"},
  };
  for (const Case& c : cases) {
    // Starts from a genuine delivery each time, so the signature is the only thing wrong with it.
    Delivery request = delivery("orders/updated", body, "e1");
    if (c.signature) {
      request.headers["X-Shopify-Hmac-Sha256"] = *c.signature;
    } else {
      request.headers.erase("X-Shopify-Hmac-Sha256");
    }
    const auto answer = receive(request);
    EXPECT_EQ(answer.status, 401) << c.name;
    EXPECT_EQ(answer.outcome, hooks::Outcome::Unauthorized) << c.name;
  }
  // Signed, but by the app for another shop that installed it.
  Delivery elsewhere = delivery("orders/updated", body, "e1");
  // The signature still matches, since it covers only the body; this gets past the 401 and reaches
  // the check of the shop.
  elsewhere.headers["X-Shopify-Shop-Domain"] = "other.myshopify.com";
  EXPECT_EQ(receive(elsewhere).status, 403);

  // Must come before the genuine delivery below, which is recorded and so creates the tables.
  EXPECT_EQ(inbox_tables(), 0);
  EXPECT_TRUE(store_.read_all_cards().value().empty());
  // The event id of a refused delivery was not taken: the genuine one is still new.
  EXPECT_EQ(receive(delivery("orders/updated", body, "e1")).outcome, hooks::Outcome::Recorded);
}

TEST_F(WebhookInbox, SignedButNotAnOrderTopicOrNotIdentifiedIsNotKept) {
  const std::string body = order_body("2026-12-01T10:00:00-05:00", "a@x.io");
  // Answered with 200 although nothing is kept: Shopify sends a delivery again when the answer is
  // not a success.
  const auto other_topic = receive(delivery("products/update", body, "e1"));
  EXPECT_EQ(other_topic.outcome, hooks::Outcome::Ignored);
  EXPECT_EQ(other_topic.status, 200);

  // Without a topic there is no telling what the body is, so the request itself is at fault and
  // gets 400, not an ignored 200.
  Delivery anonymous = delivery("orders/updated", body, "e2");
  anonymous.headers.erase("X-Shopify-Topic");
  EXPECT_EQ(receive(anonymous).status, 400);
  EXPECT_EQ(inbox_tables(), 0);
}

TEST_F(WebhookInbox, OneEventIsAppliedOnceHoweverOftenItArrives) {
  const Delivery first =
      delivery("orders/updated", order_body("2026-12-01T10:00:00-05:00", "a@x.io"), "e1");
  EXPECT_EQ(receive(first).outcome, hooks::Outcome::Recorded);
  // A retry before and after the first is applied: same event id, new webhook id.
  Delivery retry = first;
  // Only the event id and topic stay the same, which shows that the webhook id plays no part in
  // finding duplicates.
  retry.headers["X-Shopify-Webhook-Id"] = "wh-retry";
  EXPECT_EQ(receive(retry).outcome, hooks::Outcome::Duplicate);
  EXPECT_EQ(receive(retry).status, 200);
  EXPECT_EQ(store_.count_pending_webhooks().value(), 1);
  EXPECT_EQ(apply(), (hooks::ApplyCounts{.deliveries = 1, .added = 1}));
  // Applying the delivery does not release its event id: a late retry is still a duplicate and
  // leaves nothing to apply.
  EXPECT_EQ(receive(retry).outcome, hooks::Outcome::Duplicate);
  EXPECT_EQ(apply(), hooks::ApplyCounts{});

  // The same event under another topic is another delivery to apply.
  EXPECT_EQ(receive(delivery("orders/fulfilled", first.body, "e1")).outcome,
            hooks::Outcome::Recorded);
}

TEST_F(WebhookInbox, EventIdsAreForgottenOnceTheyExpire) {
  const Delivery first =
      delivery("orders/updated", order_body("2026-12-01T10:00:00-05:00", "a@x.io"), "e1");
  ASSERT_EQ(receive(first).outcome, hooks::Outcome::Recorded);
  ASSERT_EQ(apply().deliveries, 1U);
  // At 47 hours the event id is still held; the 2 hours added below make 49, when the purge
  // removes it. The limit therefore lies between the two.
  now_ += 47 * 3600;
  EXPECT_EQ(store_.purge_webhook_events(now_).value(), 0);
  EXPECT_EQ(receive(first).outcome, hooks::Outcome::Duplicate);
  now_ += 2 * 3600;
  EXPECT_EQ(store_.purge_webhook_events(now_).value(), 1);
  EXPECT_EQ(receive(first).outcome, hooks::Outcome::Recorded);
  // Long after the event, its payload is still no newer than the card: nothing changes.
  EXPECT_EQ(apply(), (hooks::ApplyCounts{.deliveries = 1, .unchanged = 1}));
}

TEST_F(WebhookInbox, APayloadOlderThanTheCardIsNotApplied) {
  // Comparing the times as text would go wrong here. 07:00 at -05:00 is 12:00Z, newer than 11:00Z
  // though it sorts before it. Likewise 11:00:00.001Z sorts before 11:00:00Z, because '.' comes
  // before 'Z', yet it is the later instant. 05:30 at -05:00 is 10:30Z and really is older.
  struct Case {
    const char* name;
    const char* held;
    const char* incoming;
    bool applied;
  };
  // Shopify writes times in the shop's offset; what counts is the instant.
  const Case cases[] = {
      {"an hour older", "2026-12-01T11:00:00Z", "2026-12-01T10:00:00Z", false},
      {"older, in another offset", "2026-12-01T11:00:00Z", "2026-12-01T05:30:00-05:00", false},
      {"newer, though it reads as earlier", "2026-12-01T11:00:00Z", "2026-12-01T07:00:00-05:00",
       true},
      {"a second newer", "2026-12-01T11:00:00Z", "2026-12-01T11:00:01Z", true},
      {"older by a millisecond", "2026-12-01T11:00:00.001Z", "2026-12-01T11:00:00Z", false},
  };
  // Each case takes the next number, from 1001 on, so it has an order and a card of its own
  // although the cases share one store.
  int order = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string event = std::to_string(++order);
    const std::string card = "gid://shopify/Order/" + event;
    ASSERT_EQ(receive(delivery("orders/updated", order_body(c.held, "held@x.io", "Headset", order),
                               "held-" + event))
                  .outcome,
              hooks::Outcome::Recorded);
    // The held payload has to be on the card before the incoming one arrives; applied together,
    // the counts below would mix the two.
    ASSERT_EQ(apply().deliveries, 1U);
    ASSERT_EQ(the_card(card).email, "held@x.io");
    ASSERT_EQ(receive(delivery("orders/updated",
                               order_body(c.incoming, "incoming@x.io", "Headset", order),
                               "incoming-" + event))
                  .outcome,
              hooks::Outcome::Recorded);
    const hooks::ApplyCounts counts = apply();
    EXPECT_EQ(counts.stale, c.applied ? 0U : 1U);
    EXPECT_EQ(the_card(card).email, c.applied ? "incoming@x.io" : "held@x.io");
    // A stale delivery is finished as well: it leaves the inbox instead of being tried again.
    EXPECT_EQ(store_.count_pending_webhooks().value(), 0);
  }
}

TEST_F(WebhookInbox, FulfillmentWebhooksMoveTheShipmentUnlessTheOrderIsNewer) {
  // Before any order payload there is nothing to make a card from: kept for the order.
  ASSERT_EQ(receive(delivery("fulfillments/create",
                             fulfillment_body("2026-12-01T09:00:00Z", "confirmed"), "f0"))
                .outcome,
            hooks::Outcome::Recorded);
  // Deferred, not refused: the payload is readable, but its order has no card yet.
  EXPECT_EQ(apply(), (hooks::ApplyCounts{.deliveries = 1, .deferred = 1}));
  EXPECT_TRUE(store_.read_all_cards().value().empty());

  ASSERT_EQ(receive(delivery("orders/create", order_body("2026-12-01T10:00:00Z", "a@x.io"), "o1"))
                .outcome,
            hooks::Outcome::Recorded);
  EXPECT_EQ(apply().added, 1U);
  // The order's payload is newer than the kept fulfillment, which it holds as it is.
  EXPECT_EQ(the_card().shipment_status, "Preparing");

  ASSERT_EQ(receive(delivery("fulfillments/update",
                             fulfillment_body("2026-12-01T12:00:00Z", "in_transit"), "f1"))
                .outcome,
            hooks::Outcome::Recorded);
  // 12:00 is newer than the order's 10:00, so the shipment moves on the existing card.
  EXPECT_EQ(apply(), (hooks::ApplyCounts{.deliveries = 1, .updated = 1}));
  EXPECT_EQ(the_card().shipment_status, "In Transit");

  // An order payload older than the fulfillment keeps the fulfillment's shipment, and an older
  // fulfillment payload changes nothing.
  ASSERT_EQ(receive(delivery("orders/updated",
                             order_body("2026-12-01T11:00:00Z", "b@x.io", "Headset"), "o2"))
                .outcome,
            hooks::Outcome::Recorded);
  ASSERT_EQ(receive(delivery("fulfillments/update",
                             fulfillment_body("2026-12-01T11:30:00Z", "delivered"), "f2"))
                .outcome,
            hooks::Outcome::Recorded);
  // The order's fields and the shipment are dated separately. The order payload of 11:00 is newer
  // than the one held, of 10:00, so the email changes, but it is older than the shipment's 12:00,
  // which stays. The fulfillment of 11:30 is newer than that order payload and still stale,
  // because it is measured against 12:00.
  EXPECT_EQ(apply(), (hooks::ApplyCounts{.deliveries = 2, .updated = 1, .stale = 1}));
  EXPECT_EQ(the_card().email, "b@x.io");
  EXPECT_EQ(the_card().shipment_status, "In Transit");
}

TEST_F(WebhookInbox, OneApplyTakesManyOrdersAndKeepsEachOrdersDeliveriesInTurn) {
  // Order 1 has three deliveries mixed with those of orders 2 and 3, and its last to arrive, of
  // 11:00, is older than the one before it, of 12:00.
  const std::pair<std::string, std::string> deliveries[] = {
      {order_body("2026-12-01T10:00:00Z", "v1@x.io", "Headset", 1), "a1"},
      {order_body("2026-12-01T10:00:00Z", "b@x.io", "Headset", 2), "b1"},
      {order_body("2026-12-01T12:00:00Z", "v2@x.io", "Headset", 1), "a2"},
      {order_body("2026-12-01T11:00:00Z", "late@x.io", "Headset", 1), "a3"},
      {order_body("2026-12-01T10:00:00Z", "c@x.io", "Headset", 3), "c1"},
  };
  for (const auto& [body, event] : deliveries) {
    ASSERT_EQ(receive(delivery("orders/updated", body, event)).outcome, hooks::Outcome::Recorded);
  }
  // The counts show the order of work. Taken in turn, order 1 is added, updated at 12:00, then
  // finds 11:00 stale; had 11:00 gone before 12:00, there would be two updates and nothing stale.
  EXPECT_EQ(apply(), (hooks::ApplyCounts{.deliveries = 5, .added = 3, .updated = 1, .stale = 1}));
  EXPECT_EQ(the_card("gid://shopify/Order/1").email, "v2@x.io");
  EXPECT_EQ(the_card("gid://shopify/Order/2").email, "b@x.io");
  EXPECT_EQ(the_card("gid://shopify/Order/3").email, "c@x.io");
  EXPECT_EQ(store_.count_pending_webhooks().value(), 0);
}

TEST_F(WebhookInbox, AnUnreadablePayloadIsDroppedAndTheNextOneApplied) {
  // Signed and on an order topic, so it is recorded; the bad id is found only when the payload is
  // applied.
  ASSERT_EQ(receive(delivery("orders/updated", R"({"id": "not a number"})", "bad")).outcome,
            hooks::Outcome::Recorded);
  ASSERT_EQ(receive(delivery("orders/updated", order_body("2026-12-01T10:00:00Z", "a@x.io"), "ok"))
                .outcome,
            hooks::Outcome::Recorded);
  EXPECT_EQ(apply(), (hooks::ApplyCounts{.deliveries = 2, .added = 1, .refused = 1}));
  // The refused payload is gone too, so it cannot hold up later deliveries or be refused again at
  // each apply.
  EXPECT_EQ(store_.count_pending_webhooks().value(), 0);
}

TEST_F(WebhookInbox, DeliveriesArrivingTogetherAreAllKept) {
  constexpr int kThreads = 32;
  // Sized beforehand so that each thread writes an element of its own, with no lock and no
  // reallocation.
  std::vector<hooks::Answer> answers(kThreads);
  {
    // The block ends the threads' work: each jthread joins when the vector is destroyed, so the
    // answers are read only after all have been written.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while the threads run. Taken
      // modulo 16, it pairs the threads: 3 and 19 both send event e3.
      threads.emplace_back([&, i] {
        answers[static_cast<std::size_t>(i)] =
            receive(delivery("orders/updated", order_body("2026-12-01T10:00:00Z", "a@x.io"),
                             "e" + std::to_string(i % (kThreads / 2))));
      });
    }
  }
  int recorded = 0;
  int duplicates = 0;
  for (const hooks::Answer& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer;
    recorded += answer.outcome == hooks::Outcome::Recorded ? 1 : 0;
    duplicates += answer.outcome == hooks::Outcome::Duplicate ? 1 : 0;
  }
  // Whichever thread of a pair comes first, exactly one is recorded and the other is a duplicate.
  EXPECT_EQ(recorded, kThreads / 2);
  EXPECT_EQ(duplicates, kThreads / 2);
  // All 16 events carry the same order and the same time, yet each is kept: deliveries are told
  // apart by event, not by content.
  EXPECT_EQ(store_.count_pending_webhooks().value(), kThreads / 2);
}

}  // namespace
