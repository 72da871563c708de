// A shop for tests, on the loopback HTTPS test server, answering as Shopify's Admin API is
// documented to: the client credentials grant, GraphQL with extensions.cost and its
// throttleStatus (THROTTLED at HTTP 200 when the bucket cannot hold a query), a bulk operation's
// life from CREATED through RUNNING to COMPLETED with a url (or FAILED with an errorCode), the
// bulk file as JSON Lines, and paginated orders filtered by updated_at.
//
//   service::test::HttpsTestServer server;
//   service::test::FakeShop shop(server);         // adds its routes
//   shop.set_orders(service::test::make_orders(10'000));
//   server.start();
//   // a client with api_base = server.base_url(), ca_file = server.ca_file()
//
// Every member may be called while the server runs; the shop holds a lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "https_test_server.hpp"

namespace service::test {

struct FakeLineItem {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> product_id;
  std::string title;
  std::int64_t quantity = 1;
};

struct FakeFulfillment {
  std::uint64_t id = 0;
  std::string status;          // GraphQL's FulfillmentStatus, such as "SUCCESS"
  std::string display_status;  // such as "IN_TRANSIT"
  std::vector<std::uint64_t> line_item_ids;
};

struct FakeOrder {
  std::uint64_t id = 0;
  std::string name;
  std::string email;
  std::uint64_t customer_id = 0;
  std::string first_name;
  std::string last_name;
  std::string updated_at;  // "2026-11-01T10:00:00Z"
  std::vector<FakeLineItem> line_items;
  std::vector<FakeFulfillment> fulfillments;
};

// `count` orders of one to three line items and zero to two fulfillments, all updated at
// `updated_at`; order i has id 5'000'000'000 + i.
[[nodiscard]] std::vector<FakeOrder> make_orders(
    std::size_t count, const std::string& updated_at = "2026-11-01T10:00:00Z");

// The order changed as a merchant might: a new email and another shipment state.
void change_order(FakeOrder& order, const std::string& updated_at);

// How the bulk file lists each order's child lines.
enum class BulkLayout {
  Grouped,    // every child line right after its order
  Ungrouped,  // child lines after their order, some after later orders too
};

// The JSON Lines of a bulk query over `orders`.
[[nodiscard]] std::string bulk_file(const std::vector<FakeOrder>& orders, BulkLayout layout);

// One order as a GraphQL Order node.
[[nodiscard]] std::string graphql_node(const FakeOrder& order);

// An answer the shop gives instead of its own, once.
struct CannedAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeShop {
 public:
  explicit FakeShop(HttpsTestServer& server);
  FakeShop(const FakeShop&) = delete;
  FakeShop& operator=(const FakeShop&) = delete;
  ~FakeShop();

  void set_orders(std::vector<FakeOrder> orders);
  // Changes order `index` (as change_order does) with a later updated_at.
  void change(std::size_t index, const std::string& updated_at);
  [[nodiscard]] std::vector<FakeOrder> orders() const;

  // Access tokens the GraphQL endpoint takes; "shpat_static" from the start.
  void accept_token(const std::string& token);
  void revoke_tokens();
  // The client credentials that the grant takes, and how long its tokens last.
  void set_client(const std::string& client_id, const std::string& client_secret,
                  int expires_in_seconds = 86'399);

  // The next GraphQL requests are answered with these, in order, before the shop's own.
  void queue_graphql(CannedAnswer answer);
  // After `served` more GraphQL requests answered as usual, the next `failures` are answered
  // 503 Service Unavailable.
  void fail_graphql_after(int served, int failures);
  // The next downloads of a bulk file stop after this many bytes, once each.
  void truncate_next_downloads(int count, std::size_t bytes);

  // The statuses a new bulk operation goes through, one per poll; the last one stays.
  // FAILED ends with `error_code` (and a partialDataUrl when `partial_data`).
  void set_bulk_life(std::vector<std::string> statuses, std::string error_code = {},
                     bool partial_data = false);
  void set_bulk_layout(BulkLayout layout);
  // New bulk operations serve this file as it is, instead of one made from the orders.
  void serve_bulk_file(std::string file);

  // The bucket: its size, restore rate, and the cost each query asks for.
  void set_bucket(double maximum, double restore_rate, double query_cost);
  // Time for the bucket's restore, moved by the test rather than the clock.
  void advance_bucket_clock(double seconds);

  // The shop's time, which a new bulk operation takes as its createdAt.
  void set_now(const std::string& now);

  // The X-Shopify-API-Version of every answer; the version asked for when empty.
  void set_served_version(const std::string& version);

  struct Counts {
    int token_requests = 0;
    int graphql_requests = 0;
    int unauthorized = 0;
    int throttled = 0;
    int bulk_started = 0;
    int bulk_polls = 0;
    int downloads = 0;
    int downloads_with_token = 0;  // a bulk file asked for with an access token: a leak
    int pages = 0;
  };
  [[nodiscard]] Counts counts() const;
  // The `first` and `query` variables of every orders page asked for.
  [[nodiscard]] std::vector<std::string> page_requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace service::test
