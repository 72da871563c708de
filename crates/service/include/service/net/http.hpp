// The service's one way to reach an HTTP server: requests with headers and a body over HTTPS
// (libcurl, certificates always verified), answers held whole or streamed to a sink, connect and
// total time-outs, cancellation, and one retry policy for every caller.
//
//   http::Client client({.ca_file = "/etc/service/ca.pem"});
//   http::Request request{.method = "POST", .url = "https://shop.example/graphql.json",
//                         .headers = {{"Content-Type", "application/json"}}, .body = query};
//   http::Timing timing = http::Timing::system();
//   auto answer = client.send_with_retry(request, {}, timing);
//   if (!answer) return report(answer.error().message);  // never holds a token or a secret
//   if (answer->status != 200) ...
//
// Only https:// URLs are fetched and redirects are not followed, so that a token sent in a
// header can reach no other server and never travels in the clear. The values of headers that
// carry credentials (`kSecretHeaders`) and request bodies are left out of every error text and
// debug form.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::net::http {

// Headers whose values are credentials; compared without regard to case.
inline constexpr std::array<std::string_view, 4> kSecretHeaders{
    "Authorization", "Proxy-Authorization", "Cookie", "X-Shopify-Access-Token"};

[[nodiscard]] bool is_secret_header(std::string_view name) noexcept;

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method = "GET";
  std::string url{};  // absolute, https://
  std::vector<Header> headers{};
  std::string body{};

  bool operator==(const Request&) const = default;
};

// Method, URL and header names; secret header values and the body are not shown.
std::ostream& operator<<(std::ostream& out, const Request& request);

struct Response {
  long status = 0;
  std::vector<Header> headers{};  // of the final answer, in the order received
  // The whole body; when a sink took a 2xx body, empty. The body of any other status is always
  // kept here (up to kMaxErrorBody bytes), for the caller's error text.
  std::string body{};

  // The last value of a header, names compared without regard to case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

  bool operator==(const Response&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Response& response);

inline constexpr std::size_t kMaxErrorBody = 64 * 1024;

enum class ErrorKind {
  InvalidRequest,  // not an https:// URL, or a request libcurl would not take
  Connect,         // no connection: refused, unreachable, name not resolved
  Tls,             // the handshake failed or the server's certificate was not trusted
  Timeout,         // the connect or total time-out passed
  Transfer,        // the connection broke: reset, or a body shorter than announced
  Cancelled,       // the caller's cancel flag was set
  SinkRefused,     // the body sink asked to stop (such as a full disk)
};

std::ostream& operator<<(std::ostream& out, ErrorKind kind);

// A request that got no complete answer.
struct Error {
  ErrorKind kind = ErrorKind::Transfer;
  std::string message{};  // "GET https://host/path: connection refused (curl 7)"
  int curl_code = 0;      // libcurl's CURLcode, 0 when libcurl was not reached

  bool operator==(const Error&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

using Outcome = std::expected<Response, Error>;

// How often and how long to retry. Attempts count the first one.
struct RetryPolicy {
  int max_attempts = 5;
  std::chrono::milliseconds base_delay{500};
  std::chrono::milliseconds max_delay{30'000};
  // A Retry-After above this is not waited for: the answer is handed back as it is.
  std::chrono::milliseconds max_retry_after{300'000};
};

// The clock, the sleep and the random source of the retry policy and its callers, injectable so
// that tests run without waiting.
struct Timing {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<double()> unit_random;  // uniform in [0, 1)

  // The steady clock, a real sleep (cut short when `cancel` is set) and a seeded generator.
  [[nodiscard]] static Timing system(const std::atomic<bool>* cancel = nullptr);
};

// A Retry-After value in seconds ("2", "2.0", "0.5"); nullopt for anything else (an HTTP date
// is treated as absent and the back-off applies).
[[nodiscard]] std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view text);

// Whether a failed request may be sent again: connection failures, time-outs and broken
// transfers may; TLS failures, refused requests, cancellation and a refusing sink may not.
[[nodiscard]] bool is_retryable(const Error& error) noexcept;

// Full-jitter exponential back-off: uniform in [0, min(max_delay, base_delay * 2^retry)).
[[nodiscard]] std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, int retry,
                                                      double unit_random) noexcept;

// How long to wait before sending again after `outcome`, which was retry number `retry` (0 for
// the first attempt); nullopt when the outcome is final: a success, a 4xx other than 429, a
// failure that is not retryable, or the attempts used up. 429 waits its Retry-After when it
// gives one, 429 without one, 5xx and retryable failures the back-off.
[[nodiscard]] std::optional<std::chrono::milliseconds> retry_delay(const RetryPolicy& policy,
                                                                   int retry,
                                                                   const Outcome& outcome,
                                                                   double unit_random);

// Receives a 2xx body piece by piece; returning false stops the transfer (SinkRefused).
using BodySink = std::function<bool(std::string_view chunk)>;

struct ClientOptions {
  std::filesystem::path ca_file{};  // the CAs to trust; empty: the system's
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{120'000};  // zero: none (a long download)
  // A transfer slower than 1 byte a second for this long is abandoned as a Timeout, so that a
  // download without a total time-out still cannot hang.
  std::chrono::milliseconds stall_timeout{60'000};
  const std::atomic<bool>* cancel = nullptr;  // checked during every transfer
  std::string user_agent = "service-sync/0.1";
};

// One libcurl handle, reused from request to request (connections are kept alive). Not for use
// by two threads at once.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // One attempt. Any status is a Response; an Error means no complete answer came.
  [[nodiscard]] Outcome send(const Request& request, const BodySink& sink = {});

  // Attempts until retry_delay says the outcome is final, sleeping through `timing` in between.
  // `restart` runs before every attempt after the first, for a sink to drop what a broken
  // attempt gave it. Stops early, as Cancelled, when the cancel flag is set.
  [[nodiscard]] Outcome send_with_retry(const Request& request, const RetryPolicy& policy,
                                        const Timing& timing, const BodySink& sink = {},
                                        const std::function<void()>& restart = {});

  [[nodiscard]] const ClientOptions& options() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "a=1&b=two%20words": form fields percent-encoded for application/x-www-form-urlencoded.
[[nodiscard]] std::string form_encode(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields);

}  // namespace service::net::http
