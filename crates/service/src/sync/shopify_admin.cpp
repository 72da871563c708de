// The Admin GraphQL API client: tokens, throttling, the version check and the bulk operation's
// life. Answers are read with simdjson's DOM, which checks the whole document first.
#include "service/sync/shopify_admin.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>

#include "service/diagnostics.hpp"
#include "sync/shopify_admin_detail.hpp"

namespace service::sync::shopify_admin {
namespace {

namespace http = net::http;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

AdminError error(AdminErrorKind kind, std::string message, std::optional<long> status = {},
                 std::string code = {}) {
  return AdminError{kind, std::move(message), status, std::move(code)};
}

// An answer's text for an error message: short, on one line, and only ever Shopify's words.
std::string snippet(std::string_view body) {
  // Cut before one_line runs, so a huge answer is never processed whole. Exactly 200 bytes are
  // shown as they are; 201 get the dots.
  constexpr std::size_t kShown = 200;
  std::string shown = one_line(body.substr(0, kShown));
  if (body.size() > kShown) shown += "...";
  return shown;
}

std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, AdminErrorKind kind) {
  switch (kind) {
    case AdminErrorKind::InvalidShop: return out << "InvalidShop";
    case AdminErrorKind::Http: return out << "Http";
    case AdminErrorKind::Status: return out << "Status";
    case AdminErrorKind::Unauthorized: return out << "Unauthorized";
    case AdminErrorKind::Throttled: return out << "Throttled";
    case AdminErrorKind::Graphql: return out << "Graphql";
    case AdminErrorKind::UserErrors: return out << "UserErrors";
    case AdminErrorKind::BadAnswer: return out << "BadAnswer";
    case AdminErrorKind::BulkFailed: return out << "BulkFailed";
    case AdminErrorKind::Store: return out << "Store";
    case AdminErrorKind::Download: return out << "Download";
  }
  // Reached only by a value that is none of the enumerators.
  return out << "AdminErrorKind(" << static_cast<int>(kind) << ')';
}

// The status and the code appear only when there is one, as in "Throttled: message (HTTP 200)
// [THROTTLED]".
std::ostream& operator<<(std::ostream& out, const AdminError& failure) {
  out << failure.kind << ": " << failure.message;
  if (failure.status) out << " (HTTP " << *failure.status << ')';
  if (!failure.code.empty()) out << " [" << failure.code << ']';
  return out;
}

// Takes the name with or without the suffix: "my-shop" and "my-shop.myshopify.com" give the same
// host. The suffix is removed before the checks, so the suffix alone leaves an empty name and is
// refused, and so is any name with a dot left in it. 63 is the longest label DNS allows.
std::expected<std::string, AdminError> shop_host(std::string_view shop) {
  constexpr std::string_view kSuffix = ".myshopify.com";
  std::string_view name = shop;
  if (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  const bool valid = !name.empty() && name.size() <= 63 && name.front() != '-' &&
                     name.back() != '-' && std::ranges::all_of(name, [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                     });
  if (!valid) {
    return std::unexpected(error(AdminErrorKind::InvalidShop,
                                 "not a shop name: '" + one_line(shop) +
                                     "' (lower-case letters, digits and hyphens, optionally "
                                     "followed by .myshopify.com)"));
  }
  return std::string(name) + std::string(kSuffix);
}

namespace detail {

// Gives the text as a JSON string with its quotes, ready to be put into a request body. Bytes from
// 0x20 up, other than the quote and the backslash, pass unchanged, so UTF-8 text stays as it is.
std::string json_string(std::string_view text) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (const char c : text) {
    // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass the test for
    // control characters below; the unsigned copy prevents that.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (byte < 0x20) {
          quoted += "\\u00";
          quoted.push_back(kHex[byte >> 4]);
          quoted.push_back(kHex[byte & 0xF]);
        } else {
          quoted.push_back(c);
        }
    }
  }
  quoted.push_back('"');
  return quoted;
}

// Nothing for a missing path, a null or a value that is not a string. The text is copied because
// the element's own lies in the parser's memory, which the next parse reuses.
std::optional<std::string> text_at(simdjson::dom::element element, std::string_view pointer) {
  std::string_view text;
  if (element.at_pointer(pointer).get(text) != simdjson::SUCCESS) return std::nullopt;
  return std::string(text);
}

// Reads a JSON number or a string of digits: 120 and "120" both give 120. The string must be
// digits to its end, so "12.5" as a string gives nothing.
std::optional<double> number_at(simdjson::dom::element element, std::string_view pointer) {
  simdjson::dom::element value;
  if (element.at_pointer(pointer).get(value) != simdjson::SUCCESS) return std::nullopt;
  double number = 0;
  if (value.get(number) == simdjson::SUCCESS) return number;
  // UnsignedInt64 and the like arrive as strings.
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) return std::nullopt;
  std::uint64_t whole = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), whole);
  if (failure != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(whole);
}

// Like number_at, but the value never passes through a double, which would lose exactness above
// 2^53. A negative or fractional number gives nothing.
std::optional<std::uint64_t> count_at(simdjson::dom::element element, std::string_view pointer) {
  simdjson::dom::element value;
  if (element.at_pointer(pointer).get(value) != simdjson::SUCCESS) return std::nullopt;
  std::uint64_t whole = 0;
  if (value.get(whole) == simdjson::SUCCESS) return whole;
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) return std::nullopt;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), whole);
  if (failure != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return whole;
}

// Checks only the characters and a length of 1 to 40, not that the text is a real date.
bool is_timestamp(std::string_view text) {
  return !text.empty() && text.size() <= 40 && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == ':' || c == 'T' || c == 'Z' || c == '.' ||
           c == '+';
  });
}

}  // namespace detail

// Everything a client carries from one request to the next, kept behind a pointer so that its
// address stays the same when the client is moved.
struct AdminClient::State {
  AdminOptions options;
  std::string host;
  std::string base;
  Credentials credentials;
  http::Timing timing;
  // For tokens and GraphQL requests; `files` fetches bulk files and differs in its time-out.
  http::Client api;
  http::Client files;
  std::optional<std::string> token{};
  // Empty when the grant named no lifetime; the token then counts as fresh until a request is
  // answered with 401.
  std::optional<steady_clock::time_point> token_expires{};
  int tokens_fetched = 0;
  // The bucket as the last answer described it, and below it when that was: wait_for_budget works
  // out the present level from the two.
  std::optional<ThrottleStatus> throttle{};
  steady_clock::time_point throttle_seen{};
  // Set only when an answer named a version other than kApiVersion; empty means no difference was
  // seen.
  std::optional<std::string> served_version{};
  bool version_warned = false;
  // Shared by all requests. Each parse invalidates the elements of the one before, so a document
  // must not be used after another call that parses, fetch_token included.
  simdjson::dom::parser parser{};

  http::Outcome send(http::Request request) {
    return api.send_with_retry(request, options.retry, timing);
  }

  AdminError transport(const http::Error& failure) const {
    return error(AdminErrorKind::Http, failure.message);
  }

  // Exchanges the client id and secret for a token. It stores the token and its expiry only after
  // a complete answer; ensure_token has cleared the old token before calling it.
  std::expected<void, AdminError> fetch_token(const ClientCredentials& grant) {
    const http::Request request{
        .method = "POST",
        .url = base + "/admin/oauth/access_token",
        .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                    {"Accept", "application/json"}},
        .body = http::form_encode({{"grant_type", "client_credentials"},
                                   {"client_id", grant.client_id},
                                   {"client_secret", grant.client_secret}})};
    auto answer = send(request);
    if (!answer) return std::unexpected(transport(answer.error()));
    simdjson::dom::element document;
    // Not an error yet: a refusal may come with a body that is not JSON, and its HTTP status is
    // still worth reporting.
    const bool parsed = parser.parse(answer->body).get(document) == simdjson::SUCCESS;
    if (answer->status != 200) {
      // Shopify's OAuth errors name the problem in `error` and `error_description`; nothing else
      // of the answer is shown.
      std::string reason = "HTTP " + std::to_string(answer->status);
      if (parsed) {
        if (auto code = detail::text_at(document, "/error")) reason += ": " + one_line(*code);
        if (auto text = detail::text_at(document, "/error_description")) {
          reason += " (" + one_line(*text) + ")";
        }
      }
      // These three mean the credentials were not accepted; other statuses, such as 500, are
      // reported as Status and say nothing about them.
      const bool refused = answer->status == 400 || answer->status == 401 || answer->status == 403;
      return std::unexpected(error(
          refused ? AdminErrorKind::Unauthorized : AdminErrorKind::Status,
          "the client credentials grant for " + host + " was refused: " + reason, answer->status));
    }
    std::optional<std::string> value =
        parsed ? detail::text_at(document, "/access_token") : std::nullopt;
    if (!value || value->empty()) {
      return std::unexpected(
          error(AdminErrorKind::BadAnswer,
                "the client credentials grant for " + host + " answered without an access_token",
                answer->status));
    }
    token = std::move(*value);
    ++tokens_fetched;
    // Cleared first, so that a token without a lifetime does not inherit the expiry of the one
    // before.
    token_expires.reset();
    if (auto seconds = detail::number_at(document, "/expires_in"); seconds && *seconds > 0) {
      token_expires = timing.now() + std::chrono::duration_cast<steady_clock::duration>(
                                         std::chrono::duration<double>(*seconds));
    }
    return {};
  }

  // Must run before each request that reads `token`. A fixed access token is simply copied and has
  // no renewal; a token from the grant is fetched when there is none or when it is about to
  // expire.
  std::expected<void, AdminError> ensure_token() {
    if (const auto* fixed = std::get_if<AccessToken>(&credentials)) {
      if (fixed->value.empty()) {
        return std::unexpected(error(AdminErrorKind::Unauthorized, "the access token is empty"));
      }
      token = fixed->value;
      return {};
    }
    // The margin keeps a token from expiring on its way: with an expiry 3600 s from now and a
    // margin of 300 s it is replaced once 3300 s have passed.
    const bool fresh =
        token && (!token_expires || timing.now() + options.refresh_margin < *token_expires);
    if (fresh) return {};
    // If the fetch fails, no expired token is left behind to be used.
    token.reset();
    return fetch_token(std::get<ClientCredentials>(credentials));
  }

  // A differing version is recorded each time, but the warning is given once per client, since
  // each later answer would repeat it.
  void note_version(const http::Response& answer) {
    const auto served = answer.header("X-Shopify-API-Version");
    if (!served || *served == kApiVersion) return;
    served_version = std::string(*served);
    if (!version_warned) {
      version_warned = true;
      warn("[shopify_admin] " + host + " answered requests for API version " +
           std::string(kApiVersion) + " in version " + std::string(*served) +
           ": that version is no longer served; update the service");
    }
  }

  // Waits until the bucket, as last seen and refilled since, holds `cost`.
  void wait_for_budget(double cost) {
    // Before the first answer there is nothing to reckon with, and a rate of zero would be a
    // division by zero below.
    if (!throttle || throttle->restore_rate <= 0) return;
    const double elapsed = std::chrono::duration<double>(timing.now() - throttle_seen).count();
    // With 100 left, a rate of 50 per second and 4 s gone, 300 are available; a cost of 500 then
    // waits (500 - 300) / 50 = 4 s. The bucket never fills beyond its maximum.
    const double available =
        std::min(throttle->maximum_available,
                 throttle->currently_available + std::max(0.0, elapsed) * throttle->restore_rate);
    // A cost above the bucket's size could never be reached, so a full bucket is enough.
    const double needed = std::min(cost, throttle->maximum_available);
    if (available >= needed) return;
    timing.sleep(milliseconds(static_cast<std::int64_t>(
        std::ceil((needed - available) / throttle->restore_rate * 1000))));
  }
};

// The constructor, the moves and the destructor are defined here because unique_ptr needs the
// complete State to delete it. A client that has been moved from has no state: it may only be
// assigned to or destroyed.
AdminClient::AdminClient(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
AdminClient::AdminClient(AdminClient&&) noexcept = default;
AdminClient& AdminClient::operator=(AdminClient&&) noexcept = default;
AdminClient::~AdminClient() = default;

// Checks the settings and builds the two HTTP clients; no request is sent, so wrong credentials
// show only at the first query.
std::expected<AdminClient, AdminError> AdminClient::open(AdminOptions options,
                                                         Credentials credentials,
                                                         http::Timing timing) {
  auto host = shop_host(options.shop);
  if (!host) return std::unexpected(host.error());
  // A given base changes only where requests go; messages still name the shop's host.
  std::string base = options.api_base.empty() ? "https://" + *host : trimmed_base(options.api_base);
  // The client secret and the access token are sent to this address, hence https only. A '?' or
  // '#' would turn the appended paths into part of a query or fragment. The message leaves out
  // whatever follows a '?'.
  if (!base.starts_with("https://") || base.find_first_of("?# ") != std::string::npos) {
    return std::unexpected(error(AdminErrorKind::InvalidShop,
                                 "the API base must be an https:// URL without a query: '" +
                                     one_line(base.substr(0, base.find('?'))) + "'"));
  }
  // Both clients read `options` here, before it is moved into the state below.
  http::Client api({.ca_file = options.ca_file,
                    .total_timeout = options.request_timeout,
                    .cancel = options.cancel});
  // A bulk file may take long to arrive: no total time-out, only the stall time-out.
  http::Client files(
      {.ca_file = options.ca_file, .total_timeout = milliseconds(0), .cancel = options.cancel});
  auto state = std::make_unique<State>(State{.options = std::move(options),
                                             .host = std::move(*host),
                                             .base = std::move(base),
                                             .credentials = std::move(credentials),
                                             .timing = std::move(timing),
                                             .api = std::move(api),
                                             .files = std::move(files)});
  return AdminClient(std::move(state));
}

const std::string& AdminClient::host() const noexcept {
  return state_->host;
}
const std::optional<std::string>& AdminClient::served_version() const noexcept {
  return state_->served_version;
}
const std::optional<ThrottleStatus>& AdminClient::throttle_status() const noexcept {
  return state_->throttle;
}
int AdminClient::tokens_fetched() const noexcept {
  return state_->tokens_fetched;
}
bool AdminClient::cancelled() const noexcept {
  // Without a flag the client can never be cancelled.
  return state_->options.cancel != nullptr && state_->options.cancel->load();
}

// Sends one query and returns the answer's text once it is known to be a JSON object without
// errors; the caller parses it again for its data. `variables` must already be JSON, as it goes
// into the body unquoted. The loop sends the query again in two cases, after a 401 and after
// THROTTLED, and each has its own limit.
std::expected<std::string, AdminError> AdminClient::graphql(std::string_view query,
                                                            std::string_view variables,
                                                            double expected_cost) {
  State& state = *state_;
  const std::string url = state.base + "/admin/api/" + std::string(kApiVersion) + "/graphql.json";
  const std::string body =
      "{\"query\":" + detail::json_string(query) + ",\"variables\":" + std::string(variables) + "}";
  bool token_renewed = false;
  int throttle_waits = 0;
  while (true) {
    // Waits first and looks at the token second, so a token that expires during the wait is
    // replaced before it is sent.
    state.wait_for_budget(expected_cost);
    if (auto ready = state.ensure_token(); !ready) return std::unexpected(ready.error());
    auto answer = state.send({.method = "POST",
                              .url = url,
                              .headers = {{"Content-Type", "application/json"},
                                          {"Accept", "application/json"},
                                          {"X-Shopify-Access-Token", *state.token}},
                              .body = body});
    if (!answer) return std::unexpected(state.transport(answer.error()));
    state.note_version(*answer);
    const long status = answer->status;
    if (status == 401) {
      // A token from the grant may have been revoked or expired early: one new token, once.
      if (std::holds_alternative<ClientCredentials>(state.credentials) && !token_renewed) {
        token_renewed = true;
        // Makes ensure_token fetch a new one on the next pass, whatever the expiry says. A second
        // 401 falls through to the error, so a refused app does not loop.
        state.token.reset();
        continue;
      }
      return std::unexpected(error(
          AdminErrorKind::Unauthorized,
          state.host + " refused the access token" + (token_renewed ? ", also a new one" : ""),
          status));
    }
    if (status == 403) {
      return std::unexpected(error(AdminErrorKind::Unauthorized,
                                   state.host + " refused access: " + snippet(answer->body),
                                   status));
    }
    // The retries inside send are used up by now, so this is final; THROTTLED with HTTP 200 is
    // handled further down.
    if (status == 429) {
      return std::unexpected(error(AdminErrorKind::Throttled,
                                   state.host + " kept answering 429 Too Many Requests", status));
    }
    if (status != 200) {
      return std::unexpected(
          error(AdminErrorKind::Status,
                state.host + " answered " + std::to_string(status) + ": " + snippet(answer->body),
                status));
    }
    simdjson::dom::element document;
    if (state.parser.parse(answer->body).get(document) != simdjson::SUCCESS ||
        !document.is_object()) {
      return std::unexpected(
          error(AdminErrorKind::BadAnswer,
                state.host + " answered with something that is not JSON: " + snippet(answer->body),
                status));
    }
    // The cost Shopify names replaces the caller's estimate, which stays when the answer has none.
    double requested = expected_cost;
    if (auto cost = detail::number_at(document, "/extensions/cost/requestedQueryCost")) {
      requested = *cost;
    }
    simdjson::dom::element bucket;
    if (document.at_pointer("/extensions/cost/throttleStatus").get(bucket) == simdjson::SUCCESS) {
      // A missing field counts as 0; without a restore rate, wait_for_budget does not wait at all.
      state.throttle = ThrottleStatus{
          .maximum_available = detail::number_at(bucket, "/maximumAvailable").value_or(0),
          .currently_available = detail::number_at(bucket, "/currentlyAvailable").value_or(0),
          .restore_rate = detail::number_at(bucket, "/restoreRate").value_or(0)};
      state.throttle_seen = state.timing.now();
    }
    simdjson::dom::array errors;
    // A missing or empty list means success. Any entry fails the whole query, even if the answer
    // also holds data.
    if (document["errors"].get(errors) == simdjson::SUCCESS && errors.size() > 0) {
      std::string messages;
      std::string code;
      bool throttled = false;
      for (simdjson::dom::element item : errors) {
        const std::string item_code = detail::text_at(item, "/extensions/code").value_or("");
        if (item_code == "THROTTLED") throttled = true;
        // The first code found stands for the whole answer, while one THROTTLED anywhere in the
        // list is enough to try again.
        if (code.empty()) code = item_code;
        if (!messages.empty()) messages += "; ";
        messages += one_line(detail::text_at(item, "/message").value_or("(no message)"));
      }
      if (throttled) {
        // THROTTLED comes with HTTP 200: wait until the bucket holds the query, then send it
        // again.
        if (++throttle_waits > state.options.max_throttle_waits) {
          return std::unexpected(error(AdminErrorKind::Throttled,
                                       state.host + " kept throttling a query of cost " +
                                           std::to_string(static_cast<std::int64_t>(requested)),
                                       status, "THROTTLED"));
        }
        // The bucket was updated from this same answer, so the wait fits its present level.
        // Without a usable rate, the delay grows with the number of throttled tries instead.
        if (state.throttle && state.throttle->restore_rate > 0) {
          state.wait_for_budget(requested);
        } else {
          state.timing.sleep(
              http::backoff_delay(state.options.retry, throttle_waits, state.timing.unit_random()));
        }
        // The wait at the top of the loop then uses the real cost too.
        expected_cost = requested;
        continue;
      }
      return std::unexpected(
          error(AdminErrorKind::Graphql, state.host + ": " + messages, status, std::move(code)));
    }
    return std::move(answer->body);
  }
}

namespace {

// Ungrouped, so a child line need not directly follow its parent and the reader of the file has to
// bring them together.
constexpr std::string_view kRunBulkQuery =
    "mutation RunBulkQuery($query: String!) {\n"
    "  bulkOperationRunQuery(query: $query, groupObjects: false) {\n"
    "    bulkOperation { id status }\n"
    "    userErrors { field message code }\n"
    "  }\n"
    "}";

// The two counts are UnsignedInt64 and arrive as strings, which is why they are read with
// count_at.
constexpr std::string_view kBulkOperation =
    "query BulkOperation($id: ID!) {\n"
    "  bulkOperation(id: $id) {\n"
    "    id status errorCode createdAt completedAt objectCount fileSize url partialDataUrl\n"
    "  }\n"
    "}";

// Joins the messages with "; " and leaves the first code that is not empty in `code`, which the
// caller passes in empty.
std::string user_errors_text(simdjson::dom::array errors, std::string& code) {
  std::string messages;
  for (simdjson::dom::element item : errors) {
    if (code.empty()) code = detail::text_at(item, "/code").value_or("");
    if (!messages.empty()) messages += "; ";
    messages += one_line(detail::text_at(item, "/message").value_or("(no message)"));
  }
  return messages;
}

}  // namespace

// Returns the new operation's id as soon as Shopify accepts the query; the result comes later,
// through wait_for_bulk_operation.
std::expected<std::string, AdminError> AdminClient::start_bulk_query(std::string_view query) {
  auto body = graphql(kRunBulkQuery, "{\"query\":" + detail::json_string(query) + "}");
  if (!body) return std::unexpected(body.error());
  simdjson::dom::element document;
  if (state_->parser.parse(*body).get(document) != simdjson::SUCCESS) {
    return std::unexpected(
        error(AdminErrorKind::BadAnswer, "unreadable bulkOperationRunQuery answer"));
  }
  // User errors come with HTTP 200 and outside the top-level `errors`, so graphql lets them
  // through. They are checked before the id, since a refused query has none and its reason would
  // otherwise be lost.
  simdjson::dom::array user_errors;
  if (document.at_pointer("/data/bulkOperationRunQuery/userErrors").get(user_errors) ==
          simdjson::SUCCESS &&
      user_errors.size() > 0) {
    std::string code;
    std::string messages = user_errors_text(user_errors, code);
    return std::unexpected(error(AdminErrorKind::UserErrors,
                                 state_->host + " refused the bulk query: " + messages, 200,
                                 std::move(code)));
  }
  auto id = detail::text_at(document, "/data/bulkOperationRunQuery/bulkOperation/id");
  if (!id) {
    return std::unexpected(
        error(AdminErrorKind::BadAnswer,
              "bulkOperationRunQuery answered without an operation id: " + snippet(*body)));
  }
  return std::move(*id);
}

std::expected<BulkOperation, AdminError> AdminClient::bulk_operation(std::string_view id) {
  auto body = graphql(kBulkOperation, "{\"id\":" + detail::json_string(id) + "}");
  if (!body) return std::unexpected(body.error());
  simdjson::dom::element document;
  simdjson::dom::element node;
  // An unknown id is answered with null, which is found but is not an object.
  if (state_->parser.parse(*body).get(document) != simdjson::SUCCESS ||
      document.at_pointer("/data/bulkOperation").get(node) != simdjson::SUCCESS ||
      !node.is_object()) {
    return std::unexpected(error(AdminErrorKind::BadAnswer,
                                 "no bulk operation " + one_line(id) + " on " + state_->host));
  }
  // A missing status becomes an empty text, which wait_for_bulk_operation refuses as unknown. A
  // missing object count reads as 0, while a missing file size stays empty.
  BulkOperation operation{.id = detail::text_at(node, "/id").value_or(std::string(id)),
                          .status = detail::text_at(node, "/status").value_or(""),
                          .error_code = detail::text_at(node, "/errorCode"),
                          .created_at = detail::text_at(node, "/createdAt"),
                          .url = detail::text_at(node, "/url"),
                          .partial_data_url = detail::text_at(node, "/partialDataUrl"),
                          .object_count = detail::count_at(node, "/objectCount").value_or(0),
                          .file_size = detail::count_at(node, "/fileSize")};
  return operation;
}

// Asks for the operation again and again until it has ended, and returns it only when it
// completed. There is no limit on the total time; a failed request, an unknown status or the
// cancel flag ends the wait with an error.
std::expected<BulkOperation, AdminError> AdminClient::wait_for_bulk_operation(
    std::string_view id, milliseconds max_interval,
    const std::function<void(const BulkOperation&)>& progress) {
  // The pause doubles from one second up to the maximum: with 10 s it is 1, 2, 4, 8, 10 and then
  // 10 each time.
  milliseconds interval = std::min(milliseconds(1000), max_interval);
  while (true) {
    auto operation = bulk_operation(id);
    if (!operation) return operation;
    // Called for each answer, the last one included, before its status is judged.
    if (progress) progress(*operation);
    const std::string& status = operation->status;
    if (status == "COMPLETED") return operation;
    if (status == "FAILED" || status == "CANCELED" || status == "EXPIRED") {
      std::string message =
          "bulk operation " + one_line(operation->id) + " on " + state_->host + " ended " + status;
      if (operation->error_code) message += " with errorCode " + one_line(*operation->error_code);
      if (operation->partial_data_url) {
        message +=
            "; Shopify kept partial data, which was not imported (a partial file would "
            "leave orders out without saying which)";
      }
      // Without an errorCode the status itself serves as the code, so a caller finds, for example,
      // "EXPIRED" there.
      return std::unexpected(error(AdminErrorKind::BulkFailed, std::move(message), {},
                                   operation->error_code.value_or(status)));
    }
    // CANCELING is still on its way to CANCELED and is waited for. An unknown status is an error,
    // as it might never change into one that ends the loop.
    if (status != "CREATED" && status != "RUNNING" && status != "CANCELING") {
      return std::unexpected(error(AdminErrorKind::BadAnswer,
                                   "bulk operation " + one_line(operation->id) +
                                       " has an unknown status '" + one_line(status) + "'"));
    }
    state_->timing.sleep(interval);
    // Looked at after the pause, so a cancelled wait sends no further request.
    if (state_->options.cancel != nullptr && state_->options.cancel->load()) {
      return std::unexpected(error(AdminErrorKind::Http, "cancelled while the bulk operation ran"));
    }
    interval = std::min(max_interval, interval * 2);
  }
}

// Writes the file into the caller's stream, which must allow seeking, and returns the size of the
// attempt that succeeded. The request carries no access token; the URL alone gives access.
std::expected<std::uint64_t, AdminError> AdminClient::download(
    const std::string& url, std::ostream& file,
    const std::function<void(std::uint64_t bytes)>& progress) {
  std::uint64_t written = 0;
  // A broken attempt wrote a beginning of the same file: the next one writes over it.
  const auto restart = [&] {
    // The error state has to go first: seekp does nothing on a failed stream.
    file.clear();
    file.seekp(0);
    // Otherwise the bytes of the broken attempt would be counted twice, also in what `progress` is
    // told.
    written = 0;
  };
  const http::BodySink sink = [&](std::string_view piece) {
    file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    written += piece.size();
    if (progress) progress(written);
    // False stops the transfer, which then comes back as SinkRefused and is reported below as a
    // write error, not a network one.
    return file.good();
  };
  auto answer = state_->files.send_with_retry({.method = "GET", .url = url}, state_->options.retry,
                                              state_->timing, sink, restart);
  if (!answer) {
    if (answer.error().kind == http::ErrorKind::SinkRefused) {
      return std::unexpected(error(AdminErrorKind::Download, "cannot write the bulk file"));
    }
    return std::unexpected(state_->transport(answer.error()));
  }
  if (answer->status != 200) {
    return std::unexpected(error(AdminErrorKind::Status,
                                 "the bulk file could not be fetched: HTTP " +
                                     std::to_string(answer->status) + ": " + snippet(answer->body),
                                 answer->status));
  }
  // The last bytes may still be in the stream's buffer, so a full disk may show only here.
  if (!file.flush()) {
    return std::unexpected(error(AdminErrorKind::Download, "cannot write the bulk file"));
  }
  return written;
}

}  // namespace service::sync::shopify_admin
