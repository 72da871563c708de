// Shopify's Admin GraphQL API: a client for one shop with its access token, cost-based
// throttling and API version check, and the two fetches that bring the shop's orders into a
// store's cards: a full one through a bulk operation and an incremental one of the orders
// updated since the last fetch.
//
//   auto client = AdminClient::open({.shop = "my-shop"}, AccessToken{token},
//   http::Timing::system()); if (!client) return report(client.error().message); auto pulled =
//   pull_orders(*client, store, {});  // incremental once a full pull has run if (!pulled) return
//   report(pulled.error().message); std::cout << pulled->counts.added << " cards added\n";
//
// Tokens are kept in memory only; no error text, debug form or warning holds a token, a client
// secret or a signed download URL's query.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/db/sqlite.hpp"
#include "service/net/http.hpp"
#include "service/sync/card_batches.hpp"
#include "service/sync/shopify_json.hpp"

namespace service::sync::shopify_admin {

// The one Admin API version the service speaks. Shopify answers a retired version with the
// oldest supported one, silently; the answer's X-Shopify-API-Version shows it, and the client
// reports it (`AdminClient::served_version`).
inline constexpr std::string_view kApiVersion = "2026-10";

enum class AdminErrorKind {
  InvalidShop,   // not a shop name, or an --api-base that is no https:// URL
  Http,          // no complete answer: connection, TLS, time-out, cancellation
  Status,        // an HTTP status the call cannot go on from (after the retries)
  Unauthorized,  // 401 or 403, also after a fresh token
  Throttled,     // still throttled after the waits allowed
  Graphql,       // top-level `errors` of a GraphQL answer
  UserErrors,    // a mutation's `userErrors`
  BadAnswer,     // an answer that is not the JSON the call expects
  BulkFailed,    // a bulk operation FAILED, CANCELED or EXPIRED
  Store,         // the store could not read or write
  Download,      // the bulk file could not be written to disk
};

std::ostream& operator<<(std::ostream& out, AdminErrorKind kind);

struct AdminError {
  AdminErrorKind kind = AdminErrorKind::Http;
  std::string message{};
  std::optional<long> status{};  // the HTTP status, where one came
  std::string code{};            // GraphQL's extensions.code, or a bulk operation's errorCode

  bool operator==(const AdminError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AdminError& error);

// "NAME.myshopify.com" from "NAME" or "NAME.myshopify.com"; a name is lower-case letters, digits
// and hyphens, so that it can change nothing else of a URL.
[[nodiscard]] std::expected<std::string, AdminError> shop_host(std::string_view shop);

// An Admin API access token (a custom app's, or one the operator made).
struct AccessToken {
  std::string value;
};
// The app's client id and secret, exchanged for a token through the client credentials grant.
struct ClientCredentials {
  std::string client_id;
  std::string client_secret;
};
using Credentials = std::variant<AccessToken, ClientCredentials>;

// A GraphQL answer's throttleStatus: the cost bucket after the query.
struct ThrottleStatus {
  double maximum_available = 0;
  double currently_available = 0;
  double restore_rate = 0;

  bool operator==(const ThrottleStatus&) const = default;
};

struct AdminOptions {
  std::string shop{};
  // Where the shop's requests go instead of https://NAME.myshopify.com (a test server).
  std::string api_base{};
  std::filesystem::path ca_file{};
  const std::atomic<bool>* cancel = nullptr;
  net::http::RetryPolicy retry{};
  std::chrono::milliseconds request_timeout{60'000};
  // How often a THROTTLED answer is waited out before the call gives up.
  int max_throttle_waits = 10;
  // A token from the grant is fetched again this long before it expires.
  std::chrono::seconds refresh_margin{300};
};

// A bulk operation as `bulkOperation(id:)` describes it.
struct BulkOperation {
  std::string id;
  std::string status;  // CREATED, RUNNING, COMPLETED, FAILED, CANCELING, CANCELED, EXPIRED
  std::optional<std::string> error_code{};
  std::optional<std::string> created_at{};
  std::optional<std::string> url{};
  std::optional<std::string> partial_data_url{};
  std::uint64_t object_count = 0;
  std::optional<std::uint64_t> file_size{};

  bool operator==(const BulkOperation&) const = default;
};

// A client for one shop. Not for use by two threads at once.
class AdminClient {
 public:
  [[nodiscard]] static std::expected<AdminClient, AdminError> open(AdminOptions options,
                                                                   Credentials credentials,
                                                                   net::http::Timing timing);
  AdminClient(AdminClient&&) noexcept;
  AdminClient& operator=(AdminClient&&) noexcept;
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;
  ~AdminClient();

  // Runs a query or mutation with its variables (a JSON object's text, "{}" for none) and
  // returns the answer's whole body, whose `data` holds the result. Waits first when the last
  // known bucket cannot hold `expected_cost`; waits out THROTTLED and retries; fetches a new
  // token after a 401 once. Top-level errors are a Graphql error.
  [[nodiscard]] std::expected<std::string, AdminError> graphql(std::string_view query,
                                                               std::string_view variables = "{}",
                                                               double expected_cost = 10);

  // Starts a bulk query; its id. userErrors are a UserErrors error.
  [[nodiscard]] std::expected<std::string, AdminError> start_bulk_query(std::string_view query);
  [[nodiscard]] std::expected<BulkOperation, AdminError> bulk_operation(std::string_view id);
  // Polls the operation, waiting longer between polls up to `max_interval`, until it ends.
  // COMPLETED is the operation; FAILED, CANCELED and EXPIRED are a BulkFailed error naming the
  // errorCode and, where Shopify kept one, that partial data exists (it is not imported).
  [[nodiscard]] std::expected<BulkOperation, AdminError> wait_for_bulk_operation(
      std::string_view id, std::chrono::milliseconds max_interval = std::chrono::seconds(10),
      const std::function<void(const BulkOperation&)>& progress = {});
  // Downloads a bulk operation's file into `file` as a stream, starting again from the file's
  // first byte after a broken transfer; the bytes of the whole file. The URL is signed: no token
  // is sent with it.
  [[nodiscard]] std::expected<std::uint64_t, AdminError> download(
      const std::string& url, std::ostream& file,
      const std::function<void(std::uint64_t bytes)>& progress = {});

  // The shop's host name ("NAME.myshopify.com").
  [[nodiscard]] const std::string& host() const noexcept;
  // The version the last answer was served in, when it was not kApiVersion.
  [[nodiscard]] const std::optional<std::string>& served_version() const noexcept;
  [[nodiscard]] const std::optional<ThrottleStatus>& throttle_status() const noexcept;
  // Whether the cancel flag of the options is set: work between requests stops too.
  [[nodiscard]] bool cancelled() const noexcept;
  // How many tokens the client credentials grant gave this client.
  [[nodiscard]] int tokens_fetched() const noexcept;

  struct State;

 private:
  explicit AdminClient(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// What a pull did: orders read from Shopify, cards added, updated and unchanged, orders refused.
using PullCounts = card_batches::BatchCounts;

struct PullReport {
  bool full = false;  // through a bulk operation
  PullCounts counts{};
  std::optional<std::string> mark_before{};  // the high-water mark the pull started from
  std::optional<std::string> mark_after{};   // the one it left
  std::vector<std::string> refusals{};       // why each refused order was refused
  std::optional<std::string> served_version{};
};

struct PullOptions {
  bool full = false;  // a bulk operation even when a high-water mark exists
  // Cards written per transaction, all of a batch or nothing.
  std::size_t batch = 1000;
  // Orders per page of an incremental fetch; halved when Shopify finds a page too costly.
  int page_size = 250;
  // Where the bulk file (and the reader's temporary file) is kept while it is imported; empty:
  // the system's temporary folder.
  std::filesystem::path download_folder{};
  std::chrono::milliseconds bulk_poll_interval{std::chrono::seconds(10)};
  // Progress of a full pull: bytes of the bulk file read so far, its size, orders read.
  std::function<void(std::uint64_t bytes, std::uint64_t total, std::uint64_t orders)> progress{};
};

// The key of a shop's high-water mark in the store's sync state.
[[nodiscard]] std::string mark_key(std::string_view host);

// The bulk query of a full pull: every order with the fields the card mapping reads.
[[nodiscard]] std::string_view bulk_orders_query() noexcept;

// A full pull: a bulk operation over every order, its file downloaded and imported in batches;
// the high-water mark becomes the operation's start once every card is written.
[[nodiscard]] std::expected<PullReport, AdminError> pull_all_orders(
    AdminClient& client, const db::sqlite::SqliteStore& store, const PullOptions& options);

// An incremental pull: the orders updated since the high-water mark, oldest change first, page
// by page; the mark moves to a page's last order once that page's cards are written, so that a
// pull stopped half-way repeats the rest and skips nothing.
[[nodiscard]] std::expected<PullReport, AdminError> pull_updated_orders(
    AdminClient& client, const db::sqlite::SqliteStore& store, const PullOptions& options);

// A full pull when `options.full` is set or the store has no mark for the shop yet, else an
// incremental one.
[[nodiscard]] std::expected<PullReport, AdminError> pull_orders(
    AdminClient& client, const db::sqlite::SqliteStore& store, const PullOptions& options);

// The batch writer of the pulls, the same as an import of a file uses.
using card_batches::CardBatchWriter;

}  // namespace service::sync::shopify_admin
