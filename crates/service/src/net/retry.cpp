// The retry policy that every request of the library goes through, and the texts of the HTTP
// layer's records. Nothing here touches the network.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "net/shown_url.hpp"
#include "service/net/http.hpp"

namespace service::net::http {
namespace {

// Decides whether a finished attempt is worth repeating and how long to wait first, and prints
// requests, responses and errors with the values of the listed secret headers replaced.
// retry_delay makes the decision: it asks is_retryable about errors, reads a 429's Retry-After
// through Response::header and parse_retry_after, and otherwise turns to backoff_delay. Those
// functions keep no state and take their random number as an argument, so equal arguments give
// equal delays; the clock, the sleep and the shared random engine live in Timing::system. Header
// lookup and redaction both match names through this ASCII case-blind comparison.
bool same_name(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_secret_header(std::string_view name) noexcept {
  return std::ranges::any_of(kSecretHeaders,
                             [&](std::string_view secret) { return same_name(secret, name); });
}

// The loop runs on after a match, so the last of several headers with the same name wins. The
// result is a view that owns no text.
std::optional<std::string_view> Response::header(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const Header& header : headers) {
    if (same_name(header.name, name)) found = header.value;
  }
  return found;
}

// The URL goes through shown_url, which drops the query and fragment, and the body appears only as
// its size, so neither can carry a signature or payload into a log.
std::ostream& operator<<(std::ostream& out, const Request& request) {
  out << request.method << ' ' << detail::shown_url(request.url) << " {";
  const char* separator = "";
  for (const Header& header : request.headers) {
    out << separator << header.name << ": "
        << (is_secret_header(header.name) ? std::string_view("[redacted]") : header.value);
    separator = ", ";
  }
  return out << "} body " << request.body.size() << " bytes";
}

std::ostream& operator<<(std::ostream& out, const Response& response) {
  out << "HTTP " << response.status << " {";
  const char* separator = "";
  for (const Header& header : response.headers) {
    out << separator << header.name << ": "
        << (is_secret_header(header.name) ? std::string_view("[redacted]") : header.value);
    separator = ", ";
  }
  return out << "} body " << response.body.size() << " bytes";
}

std::ostream& operator<<(std::ostream& out, ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidRequest: return out << "InvalidRequest";
    case ErrorKind::Connect: return out << "Connect";
    case ErrorKind::Tls: return out << "Tls";
    case ErrorKind::Timeout: return out << "Timeout";
    case ErrorKind::Transfer: return out << "Transfer";
    case ErrorKind::Cancelled: return out << "Cancelled";
    case ErrorKind::SinkRefused: return out << "SinkRefused";
  }
  // Reached only by a value outside the enumerators; with no default label above, the compiler can
  // warn when a new kind is left without a name.
  return out << "ErrorKind(" << static_cast<int>(kind) << ')';
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << error.kind << ": " << error.message;
}

// The sleep keeps the bare pointer, so the flag must outlive the returned Timing and its copies;
// null means the wait cannot be cut short.
Timing Timing::system(const std::atomic<bool>* cancel) {
  struct Random {
    std::mutex mutex;
    std::mt19937_64 engine{std::random_device{}()};
  };
  // A mutex cannot be copied, so the lambda holds the engine by shared pointer; copies of it draw
  // from one sequence, one thread at a time.
  auto random = std::make_shared<Random>();
  return Timing{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep =
          [cancel](std::chrono::milliseconds delay) {
            // In slices, so that a cancelled run does not sit out a long Retry-After.
            const auto until = std::chrono::steady_clock::now() + delay;
            while (std::chrono::steady_clock::now() < until) {
              // Returns early without reporting it: the caller has to look at the flag itself. It
              // is read at least once per slice, so a cancel is noticed after about 50 ms.
              if (cancel != nullptr && cancel->load()) return;
              const auto left = until - std::chrono::steady_clock::now();
              std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                  left, std::chrono::milliseconds(50)));
            }
          },
      .unit_random =
          [random] {
            const std::scoped_lock lock(random->mutex);
            return std::uniform_real_distribution<double>(0.0, 1.0)(random->engine);
          },
  };
}

// Accepts seconds with an optional fraction. A date, a sign, ".5" and "5." all give nullopt, which
// retry_delay treats as if the header were absent.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t whole = 0;
  std::size_t index = 0;
  for (; index < text.size() && text[index] >= '0' && text[index] <= '9'; ++index) {
    // A day is more than any server means; larger values are no sensible wait.
    if (whole > 86'400) return std::nullopt;
    whole = whole * 10 + (text[index] - '0');
  }
  if (index == 0) return std::nullopt;
  // The loop tests the value before adding each digit, so it is at most 864'009 here and the
  // product cannot overflow.
  std::int64_t millis = whole * 1000;
  if (index < text.size()) {
    if (text[index] != '.' || index + 1 == text.size()) return std::nullopt;
    std::int64_t scale = 100;
    for (++index; index < text.size(); ++index) {
      if (text[index] < '0' || text[index] > '9') return std::nullopt;
      millis += (text[index] - '0') * scale;
      // The weight runs 100, 10, 1 and then 0, so digits past the third are checked but add
      // nothing: "1.2345" gives 1234 ms.
      scale /= 10;
    }
  }
  return std::chrono::milliseconds(millis);
}

bool is_retryable(const Error& error) noexcept {
  switch (error.kind) {
    case ErrorKind::Connect:
    case ErrorKind::Timeout:
    case ErrorKind::Transfer: return true;
    case ErrorKind::InvalidRequest:
    case ErrorKind::Tls:
    case ErrorKind::Cancelled:
    case ErrorKind::SinkRefused: return false;
  }
  return false;
}

// The ceiling doubles with each retry up to max_delay, and the random share picks a point below
// it, which spreads out clients that failed together. With a base of 200 ms and a cap of 5000 ms,
// retry 3 has a ceiling of 1600 ms, and a share of 0.25 waits 400 ms; retry 5 would reach 6400 ms
// and is held to 5000.
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, int retry,
                                        double unit_random) noexcept {
  const double base = static_cast<double>(std::max<std::int64_t>(policy.base_delay.count(), 0));
  const double cap = static_cast<double>(std::max<std::int64_t>(policy.max_delay.count(), 0));
  // Worked out in double because a large base times 2^62 would overflow a 64-bit integer; the cap
  // brings it back into range before the cast.
  const double ceiling = std::min(cap, base * std::ldexp(1.0, std::clamp(retry, 0, 62)));
  const double share = std::clamp(unit_random, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ceiling * share));
}

std::optional<std::chrono::milliseconds> retry_delay(const RetryPolicy& policy, int retry,
                                                     const Outcome& outcome, double unit_random) {
  // retry counts from 0: with max_attempts 3, retries 0 and 1 may wait and retry 2 gives up, which
  // makes three attempts in all.
  if (retry + 1 >= policy.max_attempts) return std::nullopt;
  if (!outcome) {
    if (!is_retryable(outcome.error())) return std::nullopt;
    return backoff_delay(policy, retry, unit_random);
  }
  const long status = outcome->status;
  if (status == 429) {
    if (const auto header = outcome->header("Retry-After")) {
      if (const auto wait = parse_retry_after(*header)) {
        // A longer wait than the policy allows ends the retries rather than being shortened, since
        // asking earlier would ignore the server. An accepted wait is used as it stands, without
        // the random share.
        if (*wait > policy.max_retry_after) return std::nullopt;
        return *wait;
      }
    }
    return backoff_delay(policy, retry, unit_random);
  }
  if (status >= 500 && status <= 599) return backoff_delay(policy, retry, unit_random);
  return std::nullopt;
}

std::string form_encode(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string encoded;
  const auto append = [&](std::string_view text) {
    for (const char c : text) {
      // char may be signed, and a byte such as 0xC3 would then shift to a negative index into
      // kHex.
      const auto byte = static_cast<unsigned char>(c);
      if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
          byte == '~') {
        encoded.push_back(c);
      } else {
        encoded.push_back('%');
        encoded.push_back(kHex[byte >> 4]);
        encoded.push_back(kHex[byte & 0xF]);
      }
    }
  };
  for (const auto& [name, value] : fields) {
    // After one field the text holds at least its '=', so this test is right even when the first
    // name and value are both empty.
    if (!encoded.empty()) encoded.push_back('&');
    append(name);
    encoded.push_back('=');
    append(value);
  }
  return encoded;
}

}  // namespace service::net::http
