// The Admin API client and the pulls against a fake shop on a loopback HTTPS server, with an
// injected clock and sleep: tokens, throttling, retries, the bulk operation's life, the
// incremental fetch's high-water mark, and the sync state they keep in the store.
#include "service/sync/shopify_admin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fake_shop.hpp"
#include "https_test_server.hpp"
#include "service/diagnostics.hpp"
#include "service/sync/shopify_json_card.hpp"
#include "sqlite_test_support.hpp"

namespace {

namespace http = service::net::http;
namespace sq = service::db::sqlite;
namespace sj = service::sync::shopify_json;
namespace admin = service::sync::shopify_admin;
using namespace std::chrono_literals;
using service::test::CannedAnswer;
using service::test::FakeShop;
using service::test::HttpsTestServer;
using testing::HasSubstr;
using testing::Not;

// A refusal sent with HTTP status 200, so only the body tells it from a success. Its numbers fix
// the wait the client should work out: 50 points asked for, 10 available, 50 restored a second, so
// 40 / 50 s = 800 ms.
constexpr const char* kThrottled =
    R"({"errors":[{"message":"Throttled","extensions":{"code":"THROTTLED"}}],)"
    R"("extensions":{"cost":{"requestedQueryCost":50,"actualQueryCost":null,)"
    R"("throttleStatus":{"maximumAvailable":100.0,"currentlyAvailable":10,"restoreRate":50.0}}}})";

// The cards an import of `orders` into an empty store makes, by card id.
std::map<std::string, sq::CardRow> expected_cards(
    const std::vector<service::test::FakeOrder>& orders) {
  // The orders are written out as a bulk file and read back with OrderStreamReader and
  // fill_card_from_order, so a comparison with this map shows whether a pull delivered the right
  // orders, not whether the field mapping itself is right. The Grouped layout is used here
  // whatever layout the shop serves.
  std::map<std::string, sq::CardRow> cards;
  std::istringstream file(service::test::bulk_file(orders, service::test::BulkLayout::Grouped));
  sj::OrderStreamReader reader(file);
  while (auto item = reader.next()) {
    // EXPECT does not leave the function, so an item without an order is recorded as a failure and
    // then skipped before it could be dereferenced.
    EXPECT_TRUE(item->order.has_value());
    if (!item->order) continue;
    sq::CardRow card;
    card.card_id = item->order->id;
    sj::fill_card_from_order(*item->order, card);
    // Keyed by card id, so that two maps compare equal whatever order the cards were read in.
    cards[card.card_id] = card;
  }
  return cards;
}

// A failed read is recorded as a test failure and gives an empty map. EXPECT is used because the
// ASSERT macros need a function that returns void.
std::map<std::string, sq::CardRow> cards_of(const sq::SqliteStore& store) {
  std::map<std::string, sq::CardRow> cards;
  auto all = store.read_all_cards();
  EXPECT_TRUE(all.has_value());
  if (all) {
    for (sq::CardRow& card : *all) cards[card.card_id] = std::move(card);
  }
  return cards;
}

// Runs each test with its own HTTPS server, fake shop, folder and clock. Time moves only when the
// client sleeps or a test adds to `clock`, so waits of seconds can be compared exactly and cost
// nothing. Clients made here hold callbacks into the fixture and must not outlive it.
class ShopifyAdminTest : public testing::Test {
 protected:
  ShopifyAdminTest() : shop(server) {}

  void SetUp() override { server.start(); }

  // Sleeps return at once, moving the fake clock and the shop's bucket with them.
  http::Timing timing() {
    // `clock` is an offset from the epoch of steady_clock. A test that adds to it directly ages
    // tokens without refilling the shop's bucket; only a sleep moves both.
    return {.now = [this] { return std::chrono::steady_clock::time_point{} + clock; },
            .sleep =
                [this](std::chrono::milliseconds delay) {
                  // The delay is recorded as the client asked for it, then both clocks advance by
                  // it. Without the bucket step a throttled client would wait, ask again and find
                  // the bucket just as empty. The bucket takes seconds as a double: 400 ms becomes
                  // 0.4.
                  sleeps.push_back(delay);
                  clock += delay;
                  shop.advance_bucket_clock(std::chrono::duration<double>(delay).count());
                },
            .unit_random = [] { return 0.5; }};
  }

  // An empty `ca_file` stands for the server's own CA, so only the certificate test has to pass
  // one. The retry limits set here are what the tests count on: four attempts, with a base delay
  // of 200 ms.
  admin::AdminClient client(admin::Credentials credentials = admin::AccessToken{"shpat_static"},
                            std::filesystem::path ca_file = {}) {
    auto opened = admin::AdminClient::open(
        {.shop = "test-shop",
         .api_base = server.base_url(),
         .ca_file = ca_file.empty() ? server.ca_file() : ca_file,
         .retry = {.max_attempts = 4, .base_delay = 200ms, .max_delay = 2s}},
        std::move(credentials), timing());
    // Throws because a function returning a client cannot use ASSERT; GoogleTest reports the
    // exception as a failure of the running test.
    if (!opened) throw std::runtime_error(opened.error().message);
    return std::move(*opened);
  }

  sq::SqliteStore open_store() {
    return sq::testing::value_or_throw(sq::open_file(folder / "store.db"), "open_file");
  }

  // Downloads go to the folder that also holds store.db, which lets the full pull test count the
  // files left behind. The 5 s interval is not the first wait between polls: that test sees 1 s,
  // then 2 s.
  admin::PullOptions pull_options(int page_size = 250) const {
    return {.page_size = page_size, .download_folder = folder.path(), .bulk_poll_interval = 5s};
  }

  // Declared before `shop`, which is constructed with a reference to it; members are built in the
  // order of their declaration and destroyed in reverse.
  HttpsTestServer server;
  FakeShop shop;
  sq::testing::TempDirectory folder;
  // Each delay the client asked for, in order. Tests clear it between phases so that a later
  // comparison sees only the waits of its own phase.
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::steady_clock::duration clock{};
};

// With no mark in the store the pull takes the bulk path. The new mark is the time the operation
// started, so that an order changed while the export was running is still picked up by the next
// pull.
TEST_F(ShopifyAdminTest, AFullPullImportsTheBulkFileAndLeavesTheOperationsStartAsTheMark) {
  const auto orders = service::test::make_orders(10'000);
  shop.set_orders(orders);
  shop.set_bulk_layout(service::test::BulkLayout::Grouped);
  const sq::SqliteStore store = open_store();
  admin::AdminClient shopify = client();
  auto pulled = admin::pull_orders(shopify, store, pull_options());
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_TRUE(pulled->full);
  EXPECT_EQ(pulled->counts, (admin::PullCounts{.read = 10'000, .added = 10'000}));
  EXPECT_EQ(pulled->mark_before, std::nullopt);
  EXPECT_EQ(pulled->mark_after, "2026-11-01T12:00:00Z");
  EXPECT_EQ(store.read_sync_state(admin::mark_key("test-shop.myshopify.com")).value(),
            "2026-11-01T12:00:00Z");
  EXPECT_EQ(cards_of(store), expected_cards(orders));
  // CREATED, RUNNING, COMPLETED: polled with growing waits, none of them real.
  EXPECT_EQ(shop.counts().bulk_polls, 3);
  // Three polls but only two waits: the first poll follows the start of the operation at once.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1s, 2s}));
  // The file is fetched without the Admin API token, which belongs only in requests to the API.
  EXPECT_EQ(shop.counts().downloads_with_token, 0);
  // The downloaded file is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 3)
      << "store.db with its -wal and -shm, nothing else";
}

// The first pull leaves a mark, so the second takes the incremental path. Reading exactly 50
// orders also shows that the other 550 fall before the mark and are not sent again.
TEST_F(ShopifyAdminTest, APullAfterFiftyChangesUpdatesThoseAndTouchesNoOtherCard) {
  shop.set_orders(service::test::make_orders(600));
  const sq::SqliteStore store = open_store();
  admin::AdminClient shopify = client();
  ASSERT_TRUE(admin::pull_orders(shopify, store, pull_options()));
  const auto before = cards_of(store);

  std::vector<std::string> changed_ids;
  for (std::size_t i = 0; i < 50; ++i) {
    // Spreads the changes over the list: 3, 14, 25 and so on up to 49 * 11 + 3 = 542, all
    // different and all below 600.
    const std::size_t index = i * 11 + 3;
    // Minutes apart, out of order, so that the pages come sorted by the shop, not by index.
    shop.change(index,
                "2026-11-02T0" + std::to_string(i % 10) + ":" + std::to_string(10 + i) + ":00Z");
    // Rebuilds the id the fake shop gives the order at this index: index 3 is order 5000000003.
    changed_ids.push_back("gid://shopify/Order/" + std::to_string(5'000'000'000ULL + index));
  }
  auto pulled = admin::pull_orders(shopify, store, pull_options(20));
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_FALSE(pulled->full);
  EXPECT_EQ(pulled->counts, (admin::PullCounts{.read = 50, .updated = 50}));
  EXPECT_EQ(pulled->mark_before, "2026-11-01T12:00:00Z");
  // The latest change, from i = 49: hour 49 % 10 = 9 and minute 10 + 49 = 59. It is not the sum of
  // the largest parts of different orders but one real time.
  EXPECT_EQ(pulled->mark_after, "2026-11-02T09:59:00Z");
  // 50 orders at 20 a page make pages of 20, 20 and 10.
  EXPECT_EQ(shop.page_requests().size(), 3u);
  EXPECT_EQ(shop.page_requests().front(), "first=20 query=updated_at:>='2026-11-01T12:00:00Z'");

  const auto after = cards_of(store);
  ASSERT_EQ(after.size(), before.size());
  const auto expected = expected_cards(shop.orders());
  for (const auto& [id, card] : after) {
    const bool changed = std::ranges::find(changed_ids, id) != changed_ids.end();
    if (changed) {
      // Both checks are needed: the card must differ from the one stored before, and it must match
      // what the shop holds now.
      EXPECT_NE(card, before.at(id)) << id;
      EXPECT_EQ(card, expected.at(id)) << id;
    } else {
      EXPECT_EQ(card, before.at(id)) << id;
    }
  }
}

// The mark moves forward after each written page rather than at the end of the pull. That is safe
// only because pages arrive in order of update time: everything up to the mark is then already
// stored.
TEST_F(ShopifyAdminTest, AnIncrementalPullStoppedHalfWayRepeatsTheRestAndSkipsNothing) {
  shop.set_orders(service::test::make_orders(100));
  const sq::SqliteStore store = open_store();
  admin::AdminClient shopify = client();
  ASSERT_TRUE(admin::pull_orders(shopify, store, pull_options()));
  for (std::size_t i = 0; i < 30; ++i) {
    shop.change(i, "2026-11-03T10:" + std::to_string(10 + i) + ":00Z");
  }
  // The first page of ten goes through; then the shop fails past the retries.
  shop.fail_graphql_after(1, 4);
  // Four failures use up all four attempts of the retry policy, so the 503 reaches the caller.
  // Three would have been retried away.
  auto stopped = admin::pull_orders(shopify, store, pull_options(10));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, admin::AdminErrorKind::Status);
  EXPECT_EQ(stopped.error().status, 503);
  const std::string key = admin::mark_key(shopify.host());
  // The changes run from 10:10 to 10:39, one a minute, so the first page of ten ends at 10:19.
  EXPECT_EQ(store.read_sync_state(key).value(), "2026-11-03T10:19:00Z");

  auto resumed = admin::pull_orders(shopify, store, pull_options(10));
  ASSERT_TRUE(resumed) << resumed.error();
  // The last order of the written page is read again (the mark is inclusive), then the rest.
  EXPECT_EQ(resumed->counts, (admin::PullCounts{.read = 21, .updated = 20, .unchanged = 1}));
  EXPECT_EQ(resumed->mark_after, "2026-11-03T10:39:00Z");
  EXPECT_EQ(cards_of(store), expected_cards(shop.orders()));
}

TEST_F(ShopifyAdminTest, ThrottledAt200IsWaitedOutAndSentAgain) {
  // The bucket holds 100 points, refills at 50 a second and charges 60 for a query. The first
  // query fits and the second does not.
  shop.set_bucket(100, 50, 60);
  admin::AdminClient shopify = client();
  ASSERT_TRUE(shopify.graphql("{ shop { name } }"));  // 40 points left
  auto again = shopify.graphql("{ shop { name } }");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(shop.counts().throttled, 1);
  // (60 - 40) / 50 s
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{400ms}));
  ASSERT_TRUE(shopify.throttle_status());
  EXPECT_EQ(shopify.throttle_status()->restore_rate, 50);

  // Knowing the bucket (emptied by the query just sent), a query that would not fit waits for
  // it before it is sent, and is not throttled.
  sleeps.clear();
  // The third argument tells the client the expected cost. With 0 points left and 60 needed at 50
  // a second it waits 1.2 s before sending, which is why the count of throttled answers stays at
  // 1.
  auto planned = shopify.graphql("{ shop { name } }", "{}", 60);
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_EQ(shop.counts().throttled, 1);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1200ms}));
}

TEST_F(ShopifyAdminTest, ThrottlingThatDoesNotEndIsAnErrorNotASuccess) {
  admin::AdminClient shopify = client();
  // Eleven refusals meet ten waits: the client gives up on the eleventh answer. Throttling
  // therefore has a limit of its own, apart from the four attempts allowed for failed requests.
  for (int i = 0; i < 11; ++i) shop.queue_graphql({200, kThrottled, {}});
  auto refused = shopify.graphql("{ shop { name } }");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, admin::AdminErrorKind::Throttled) << refused.error();
  EXPECT_EQ(refused.error().code, "THROTTLED");
  EXPECT_EQ(sleeps.size(), 10u);
  // (50 - 10) / 50 s, the bucket as the throttled answer left it
  EXPECT_EQ(sleeps.front(), 800ms);
}

TEST_F(ShopifyAdminTest, TooManyRequestsAndServerErrorsAreRetriedByThePolicy) {
  admin::AdminClient shopify = client();
  shop.queue_graphql(
      {429, R"({"errors":"Exceeded 2 calls per second"})", {{"Retry-After", "2.0"}}});
  shop.queue_graphql({503, "Service Unavailable", {}});
  auto answered = shopify.graphql("{ shop { name } }");
  ASSERT_TRUE(answered) << answered.error();
  // The first wait comes from the Retry-After header, 2.0 s. The 503 carries no such header, so
  // the policy's back-off decides; the fixed random value in timing() keeps that delay repeatable.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{2000ms, 200ms}));

  // A 4xx other than 429 is final at once.
  sleeps.clear();
  shop.queue_graphql({400, R"({"errors":"bad"})", {}});
  auto refused = shopify.graphql("{ shop { name } }");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, admin::AdminErrorKind::Status);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_TRUE(sleeps.empty());
}

// All three answers have status 200 and fail at different depths: an `errors` list gives Graphql,
// `userErrors` inside the data gives UserErrors, and a body that is not JSON gives BadAnswer. The
// first two carry the shop's code along, so that a caller can tell one cause from another.
TEST_F(ShopifyAdminTest, ErrorsOfTheAnswerBecomeErrorValues) {
  admin::AdminClient shopify = client();
  shop.queue_graphql(
      {200,
       R"({"errors":[{"message":"Field 'nope' doesn't exist on type 'QueryRoot'","extensions":{"code":"undefinedField"}}]})",
       {}});
  auto graphql = shopify.graphql("{ nope }");
  ASSERT_FALSE(graphql);
  EXPECT_EQ(graphql.error().kind, admin::AdminErrorKind::Graphql);
  EXPECT_EQ(graphql.error().code, "undefinedField");
  EXPECT_THAT(graphql.error().message, HasSubstr("Field 'nope' doesn't exist"));

  shop.queue_graphql(
      {200,
       R"({"data":{"bulkOperationRunQuery":{"bulkOperation":null,"userErrors":[{"field":["query"],"message":"A bulk query operation for this app and shop is already in progress","code":"OPERATION_IN_PROGRESS"}]}}})",
       {}});
  auto started = shopify.start_bulk_query(admin::bulk_orders_query());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, admin::AdminErrorKind::UserErrors);
  EXPECT_EQ(started.error().code, "OPERATION_IN_PROGRESS");
  EXPECT_THAT(started.error().message, HasSubstr("already in progress"));

  shop.queue_graphql({200, "<html>maintenance</html>", {}});
  auto garbled = shopify.graphql("{ shop { name } }");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind, admin::AdminErrorKind::BadAnswer);
}

TEST_F(ShopifyAdminTest, ABulkOperationThatFailsIsAnErrorNamingItsCodeAndNothingIsImported) {
  shop.set_orders(service::test::make_orders(50));
  shop.set_bulk_life({"CREATED", "RUNNING", "FAILED"}, "TIMEOUT", true);
  const sq::SqliteStore store = open_store();
  admin::AdminClient shopify = client();
  auto pulled = admin::pull_orders(shopify, store, pull_options());
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind, admin::AdminErrorKind::BulkFailed);
  EXPECT_EQ(pulled.error().code, "TIMEOUT");
  EXPECT_THAT(pulled.error().message, HasSubstr("FAILED with errorCode TIMEOUT"));
  EXPECT_THAT(pulled.error().message, HasSubstr("partial data, which was not imported"));
  EXPECT_THAT(pulled.error().message, Not(HasSubstr("test-signature")));
  // The failed operation offers partial data, but it is not even downloaded. Importing it and
  // setting a mark would hide the orders it lacks from later incremental pulls.
  EXPECT_EQ(shop.counts().downloads, 0);
  EXPECT_TRUE(cards_of(store).empty());
  // Without a mark the next pull is a full one again, which the loop below relies on to reach the
  // bulk operation.
  EXPECT_EQ(store.read_sync_state(admin::mark_key(shopify.host())).value(), std::nullopt);

  // These endings come without an errorCode, so the status itself serves as the error's code.
  for (const char* ending : {"CANCELED", "EXPIRED"}) {
    shop.set_bulk_life({"RUNNING", ending});
    auto ended = admin::pull_orders(shopify, store, pull_options());
    ASSERT_FALSE(ended) << ending;
    EXPECT_EQ(ended.error().kind, admin::AdminErrorKind::BulkFailed) << ending;
    EXPECT_EQ(ended.error().code, ending);
  }
}

TEST_F(ShopifyAdminTest, ABulkFileThatCannotBeReadToItsEndLeavesTheMarkWhereItWas) {
  shop.set_orders(service::test::make_orders(5));
  // The operation completes and the download succeeds, but the file holds only whitespace and no
  // order. Taking that for an empty shop would set a mark past five orders that were never
  // imported.
  shop.serve_bulk_file(" \n");
  const sq::SqliteStore store = open_store();
  admin::AdminClient shopify = client();
  auto pulled = admin::pull_orders(shopify, store, pull_options());
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind, admin::AdminErrorKind::BadAnswer);
  EXPECT_THAT(pulled.error().message, HasSubstr("could not be read to its end"));
  EXPECT_EQ(store.read_sync_state(admin::mark_key(shopify.host())).value(), std::nullopt);
}

TEST_F(ShopifyAdminTest, ABulkFileCutOffMidDownloadIsFetchedAgainWhole) {
  const auto orders = service::test::make_orders(2'000);
  shop.set_orders(orders);
  // One download is cut after 100,000 bytes. The counts show 2,000 added and none updated or
  // unchanged, so no order of the broken file was counted as well.
  shop.truncate_next_downloads(1, 100'000);
  const sq::SqliteStore store = open_store();
  admin::AdminClient shopify = client();
  auto pulled = admin::pull_orders(shopify, store, pull_options());
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(shop.counts().downloads, 2);
  EXPECT_EQ(pulled->counts, (admin::PullCounts{.read = 2'000, .added = 2'000}));
  EXPECT_EQ(cards_of(store), expected_cards(orders));
}

TEST_F(ShopifyAdminTest, ATooCostlyPageIsAskedForAgainAtHalfTheSize) {
  shop.set_orders(service::test::make_orders(10));
  const sq::SqliteStore store = open_store();
  // A mark must be in place first, or the pull would take the bulk path and never ask for a page.
  // The store has no cards yet, which is why an incremental pull reports all ten orders as added.
  ASSERT_TRUE(
      store.write_sync_state(admin::mark_key("test-shop.myshopify.com"), "2026-01-01T00:00:00Z"));
  admin::AdminClient shopify = client();
  shop.queue_graphql(
      {200,
       R"({"errors":[{"message":"Query cost is 25002, which exceeds the single query max cost limit (1000).","extensions":{"code":"MAX_COST_EXCEEDED","cost":25002,"maxCost":1000}}]})",
       {}});
  auto pulled = admin::pull_orders(shopify, store, pull_options(250));
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(pulled->counts, (admin::PullCounts{.read = 10, .added = 10}));
  // The queued refusal answered the request for 250 orders, so the shop itself saw only the second
  // request. The space after 125 in the check below keeps a longer number such as 1250 from
  // matching.
  ASSERT_EQ(shop.page_requests().size(), 1u);
  EXPECT_THAT(shop.page_requests().front(), HasSubstr("first=125 "));
}

TEST_F(ShopifyAdminTest, ClientCredentialsGiveATokenThatIsRenewedBeforeItExpiresAndAfterA401) {
  // Tokens last 1000 s here, which the clock steps below are chosen to fit.
  shop.set_client("client-id", "client-secret-value", 1000);
  admin::AdminClient shopify = client(admin::ClientCredentials{"client-id", "client-secret-value"});
  ASSERT_TRUE(shopify.graphql("{ shop { name } }"));
  ASSERT_TRUE(shopify.graphql("{ shop { name } }"));
  EXPECT_EQ(shopify.tokens_fetched(), 1);

  // Within five minutes of its expiry the token is fetched again before it is used.
  clock += 750s;
  // At 750 s the token has 250 s left, less than the 300 s margin, so it is replaced although the
  // shop would still accept it.
  ASSERT_TRUE(shopify.graphql("{ shop { name } }"));
  EXPECT_EQ(shopify.tokens_fetched(), 2);

  // A token refused early: one new token, and the query goes through.
  shop.revoke_tokens();
  auto renewed = shopify.graphql("{ shop { name } }");
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(shopify.tokens_fetched(), 3);
  EXPECT_EQ(shop.counts().unauthorized, 1);

  // Refused again with the new token: an error, not a loop.
  shop.queue_graphql({401, R"({"errors":"[API] Invalid API key or access token"})", {}});
  shop.queue_graphql({401, R"({"errors":"[API] Invalid API key or access token"})", {}});
  auto refused = shopify.graphql("{ shop { name } }");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, admin::AdminErrorKind::Unauthorized);
  EXPECT_EQ(refused.error().status, 401);
  // The first queued 401 causes the fourth token to be fetched; the second arrives with that token
  // in use and ends the query.
  EXPECT_EQ(shopify.tokens_fetched(), 4);
}

TEST_F(ShopifyAdminTest, AStaticTokenRefusedIsAnErrorAndNoSecretIsShown) {
  admin::AdminClient fixed = client(admin::AccessToken{"shpat_wrong_token"});
  auto refused = fixed.graphql("{ shop { name } }");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, admin::AdminErrorKind::Unauthorized);
  // A static token cannot be renewed, so the client does not try the token endpoint after the 401.
  EXPECT_EQ(shop.counts().token_requests, 0);

  shop.set_client("client-id", "the-right-secret");
  admin::AdminClient wrong = client(admin::ClientCredentials{"client-id", "a-wrong-secret"});
  auto grant = wrong.graphql("{ shop { name } }");
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error().kind, admin::AdminErrorKind::Unauthorized);
  // Here the token request itself is refused. It is reported as Unauthorized like a refused token,
  // with the shop's reason kept in the message.
  EXPECT_THAT(grant.error().message, HasSubstr("invalid_client"));
  // The errors are printed through their stream operator, as a log would show them, so the check
  // covers the whole output and not just the message field.
  std::ostringstream shown;
  shown << refused.error() << grant.error();
  EXPECT_THAT(shown.str(), Not(HasSubstr("shpat_wrong_token")));
  EXPECT_THAT(shown.str(), Not(HasSubstr("a-wrong-secret")));
}

// At namespace scope because the sink is given a plain function pointer: the unary plus below
// converts the lambda, which works only for one that captures nothing. Tests must clear it before
// use.
std::vector<std::string> g_warnings;

TEST_F(ShopifyAdminTest, AnAnswerInAnotherApiVersionIsReportedOnce) {
  shop.set_served_version("2025-10");
  admin::AdminClient shopify = client();
  g_warnings.clear();
  {
    const service::ScopedWarningSink sink(
        +[](std::string_view line) { g_warnings.emplace_back(line); });
    ASSERT_TRUE(shopify.graphql("{ shop { name } }"));
    ASSERT_TRUE(shopify.graphql("{ shop { name } }"));
  }
  EXPECT_EQ(shopify.served_version(), "2025-10");
  // Two queries, one warning: the client remembers that it has reported the difference.
  ASSERT_EQ(g_warnings.size(), 1u);
  EXPECT_THAT(g_warnings[0], HasSubstr("API version 2026-10 in version 2025-10"));
}

TEST_F(ShopifyAdminTest, AShopWhoseCertificateTheCaFileDoesNotSignIsRefused) {
  admin::AdminClient stranger =
      client(admin::AccessToken{"shpat_static"}, service::test::test_certificates().other_ca_file);
  auto refused = stranger.graphql("{ shop { name } }");
  ASSERT_FALSE(refused);
  // The failure comes from the TLS handshake, so there is no HTTP status to report. The request
  // count of 0 shows that neither the query nor the token in its headers reached the server.
  EXPECT_EQ(refused.error().kind, admin::AdminErrorKind::Http);
  EXPECT_EQ(shop.counts().graphql_requests, 0);
}

TEST(ShopifyAdminShop, TakesOnlyShopNamesSoThatNoneCanChangeTheUrl) {
  EXPECT_EQ(admin::shop_host("my-shop").value(), "my-shop.myshopify.com");
  EXPECT_EQ(admin::shop_host("my-shop.myshopify.com").value(), "my-shop.myshopify.com");
  // Each text would alter the host or the URL, or is no valid shop name: a slash, an at sign, a
  // hash, a space, a foreign domain, capitals, a leading hyphen or an empty name before the
  // suffix.
  for (const char* bad : {"", "My-Shop", "evil.com/", "a@b", "shop.example.com", "-shop", "sh op",
                          "shop#", ".myshopify.com"}) {
    auto refused = admin::shop_host(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, admin::AdminErrorKind::InvalidShop);
  }
  // The shop name is valid here; the plain http base is what gets refused. It happens in open(),
  // before a token could travel unencrypted.
  auto plain = admin::AdminClient::open({.shop = "a", .api_base = "http://127.0.0.1:1"},
                                        admin::AccessToken{"t"}, http::Timing::system());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, admin::AdminErrorKind::InvalidShop);
}

TEST(SyncState, IsKeptOutsideTheMigrationHistoryAndAbsentUntilWritten) {
  sq::testing::TempDirectory folder;
  {
    const sq::SqliteStore store =
        sq::testing::value_or_throw(sq::open_file(folder / "s.db"), "open_file");
    EXPECT_EQ(store.read_sync_state("k").value(), std::nullopt);
    ASSERT_TRUE(store.write_sync_state("k", "one"));
    // A second write under the same key replaces the value; a write under another key leaves it
    // alone.
    ASSERT_TRUE(store.write_sync_state("k", "two"));
    ASSERT_TRUE(store.write_sync_state("other", "x"));
    EXPECT_EQ(store.read_sync_state("k").value(), "two");
  }
  // The first store has gone out of scope by now, so the value must come from the file.
  const sq::SqliteStore reopened =
      sq::testing::value_or_throw(sq::open_file(folder / "s.db"), "open_file");
  EXPECT_EQ(reopened.read_sync_state("k").value(), "two");
  // The file now holds a table that no migration made. Opening it must neither apply a migration
  // nor, in the inspection below, count the table as a reason to refuse the file.
  EXPECT_EQ(reopened.migrations_applied_on_open().size(), 0u);
  auto history = sq::testing::value_or_throw(sq::inspect_file(folder / "s.db"), "inspect");
  EXPECT_FALSE(history.refusal.has_value());
  EXPECT_TRUE(history.pending.empty());

  // A new in-memory store has no such table until a write makes it.
  const sq::SqliteStore memory = sq::testing::open_store();
  // Gives 1 if the table exists and 0 if not. COUNT yields exactly one row even when nothing
  // matches, so a single step is enough.
  const auto tables = [&] {
    return memory.with_connection([](sqlite3& connection) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(&connection,
                         "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sync_state'", -1,
                         &statement, nullptr);
      sqlite3_step(statement);
      const int count = sqlite3_column_int(statement, 0);
      sqlite3_finalize(statement);
      return count;
    });
  };
  EXPECT_EQ(tables(), 0);
  EXPECT_EQ(memory.read_sync_state("k").value(), std::nullopt);
  // Counted again after the read: looking for a missing key answers with no value and does not
  // create the table as a side effect.
  EXPECT_EQ(tables(), 0);
}

}  // namespace
