// The HTTP layer against a loopback HTTPS server: requests and answers, streamed bodies, the
// retry policy with an injected clock, broken transfers, certificates and secrets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "https_test_server.hpp"
#include "service/net/http.hpp"

namespace {

namespace http = service::net::http;
using namespace std::chrono_literals;
using service::test::HttpsTestServer;
using testing::HasSubstr;
using testing::Not;

// Timing whose sleep records the waits and returns at once.
struct FakeTiming {
  // Waits in the order they were asked for, so a test can check both how many retries waited and
  // for how long.
  std::vector<std::chrono::milliseconds> sleeps;
  // The draw handed to full jitter. At 0.5 each back-off wait is half its ceiling, which makes the
  // expected waits exact numbers.
  double random = 0.5;

  // The callbacks hold `this`, so the object must stay in place for as long as the returned Timing
  // is used.
  http::Timing timing() {
    // The clock stands still at its epoch, and a recorded sleep does not move it.
    return {.now = [] { return std::chrono::steady_clock::time_point{}; },
            .sleep = [this](std::chrono::milliseconds delay) { sleeps.push_back(delay); },
            .unit_random = [this] { return random; }};
  }
};

// An answer with an error status is still the value side of the Outcome. The error side is for
// requests that got no usable answer.
http::Outcome answer(long status, std::vector<http::Header> headers = {}) {
  return http::Response{.status = status, .headers = std::move(headers), .body = {}};
}

http::Outcome failure(http::ErrorKind kind) {
  return std::unexpected(http::Error{kind, "GET https://x/: failed", 0});
}

TEST(RetryPolicy, DecidesWhichOutcomesAreSentAgainAndAfterHowLong) {
  // With a draw of 0.5 the ceilings of 1000, 2000 and 4000 ms for retries 0, 1 and 2 give waits of
  // 500, 1000 and 2000 ms.
  const http::RetryPolicy policy{
      .max_attempts = 4, .base_delay = 1000ms, .max_delay = 5000ms, .max_retry_after = 60s};
  struct Case {
    const char* what;
    http::Outcome outcome;
    // Retries already made, counted from zero. With max_attempts 4, a value of 3 means the fourth
    // attempt has just failed and none is left.
    int retry;
    std::optional<std::chrono::milliseconds> delay;  // at unit_random 0.5
  };
  // A readable Retry-After replaces the back-off and is not jittered: 2.0 at retry 0 waits 2000
  // ms, not 500. One above max_retry_after ends the retries rather than being cut down to the
  // limit, as 3600 s against 60 s shows.
  const std::vector<Case> cases{
      {"success", answer(200), 0, std::nullopt},
      {"not found", answer(404), 0, std::nullopt},
      {"unauthorized", answer(401), 0, std::nullopt},
      {"bad request", answer(400), 0, std::nullopt},
      {"429 Retry-After 2.0", answer(429, {{"Retry-After", "2.0"}}), 0, 2000ms},
      {"429 Retry-After 0.25", answer(429, {{"retry-after", "0.25"}}), 2, 250ms},
      {"429 without Retry-After: back-off", answer(429), 1, 1000ms},
      {"429 with a date: back-off", answer(429, {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}),
       0, 500ms},
      {"429 asking too long a wait", answer(429, {{"Retry-After", "3600"}}), 0, std::nullopt},
      {"503", answer(503), 0, 500ms},
      {"500 on the third attempt", answer(500), 2, 2000ms},
      {"connection failure", failure(http::ErrorKind::Connect), 0, 500ms},
      {"broken transfer", failure(http::ErrorKind::Transfer), 1, 1000ms},
      {"time-out", failure(http::ErrorKind::Timeout), 0, 500ms},
      {"untrusted certificate", failure(http::ErrorKind::Tls), 0, std::nullopt},
      {"cancelled", failure(http::ErrorKind::Cancelled), 0, std::nullopt},
      {"sink refused", failure(http::ErrorKind::SinkRefused), 0, std::nullopt},
      {"attempts used up", answer(503), 3, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::retry_delay(policy, c.retry, c.outcome, 0.5), c.delay) << c.what;
  }
}

TEST(RetryPolicy, BackoffIsFullJitterUnderAnExponentialCeilingAndTheCap) {
  const http::RetryPolicy policy{.base_delay = 100ms, .max_delay = 1000ms};
  EXPECT_EQ(http::backoff_delay(policy, 0, 0.0), 0ms);
  // The product is cut to whole milliseconds, not rounded: 100 * 0.999 = 99.9 gives 99.
  EXPECT_EQ(http::backoff_delay(policy, 0, 0.999), 99ms);
  // The ceiling doubles with each retry: 100 * 2^3 = 800, and 800 * 0.999 = 799.2 gives 799.
  EXPECT_EQ(http::backoff_delay(policy, 3, 0.999), 799ms);
  EXPECT_EQ(http::backoff_delay(policy, 4, 0.999), 999ms);  // 1600 capped
  // 100 * 2^200 fits no integer type, so the cap has to hold without that product being formed.
  // Half of the 1000 ms cap is 500.
  EXPECT_EQ(http::backoff_delay(policy, 200, 0.5), 500ms);  // no overflow far out
}

TEST(RetryPolicy, ReadsRetryAfterInWholeAndFractionalSeconds) {
  EXPECT_EQ(http::parse_retry_after("2"), 2000ms);
  EXPECT_EQ(http::parse_retry_after("2.0"), 2000ms);
  EXPECT_EQ(http::parse_retry_after(" 1.5 "), 1500ms);
  EXPECT_EQ(http::parse_retry_after("0.001"), 1ms);
  // Signs, a point without digits on both sides, units, exponents, dates and numbers too large to
  // hold all give nullopt. For a 429 the policy then falls back to its own back-off instead of
  // taking a wrong wait.
  for (const char* bad : {"", "-1", "2.", ".5", "2s", "1e3", "Wed, 21 Oct 2026 07:28:00 GMT",
                          "99999999999999999999"}) {
    EXPECT_EQ(http::parse_retry_after(bad), std::nullopt) << bad;
  }
}

class HttpClientTest : public testing::Test {
 protected:
  // Builds a new client at each call, one that trusts the test server's CA. Tests that send
  // several requests through one client keep the result in a variable.
  http::Client client() { return http::Client({.ca_file = server.ca_file()}); }
  std::string url(const std::string& path) const { return server.base_url() + path; }

  // GoogleTest builds the fixture anew for each test, so routes and recorded sleeps do not carry
  // over. Tests add their routes first and then call start().
  HttpsTestServer server;
  FakeTiming fake;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  // The handler copies what it received into its answer, so the checks on the client side prove
  // what was sent.
  server.routes().Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.set_header("X-Seen-Token", request.get_header_value("X-Shopify-Access-Token"));
    response.set_header("X-Api-Version", "2026-10");
    response.set_content("got " + request.body + " as " + request.get_header_value("Content-Type"),
                         "text/plain");
    response.status = 201;
  });
  server.start();
  auto answer = client().send(
      {.method = "POST",
       .url = url("/echo"),
       .headers = {{"Content-Type", "application/json"}, {"X-Shopify-Access-Token", "tok"}},
       .body = R"({"a":1})"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"(got {"a":1} as application/json)");
  // Header lookup ignores case: the server set X-Seen-Token and X-Api-Version, and both are found
  // under another spelling. An absent header gives nullopt rather than an empty text.
  EXPECT_EQ(answer->header("x-seen-token"), "tok");
  EXPECT_EQ(answer->header("X-API-VERSION"), "2026-10");
  EXPECT_EQ(answer->header("X-Absent"), std::nullopt);
}

TEST_F(HttpClientTest, StreamsA2xxBodyToTheSinkAndKeepsAnErrorBodyForItsText) {
  // 3,145,745 bytes, too many to arrive in one piece, and with an odd tail that would show up in
  // the total if the last short piece were lost.
  const std::string big(3 * 1024 * 1024 + 17, 'x');
  server.routes().Get("/file", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(big, "application/jsonl");
  });
  server.routes().Get("/gone", [](const httplib::Request&, httplib::Response& response) {
    response.status = 403;
    response.set_content("expired link", "text/plain");
  });
  server.start();
  http::Client http_client = client();
  std::size_t received = 0;
  int pieces = 0;
  const http::BodySink sink = [&](std::string_view piece) {
    received += piece.size();
    ++pieces;
    return true;
  };
  auto file = http_client.send({.url = url("/file")}, sink);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(received, big.size());
  EXPECT_GT(pieces, 1);
  // A streamed body goes to the sink alone and is not kept in the response as well.
  EXPECT_TRUE(file->body.empty());

  // The same sink serves both requests, so its count starts again. It must stay at zero for the
  // 403, whose text belongs in the response and not among the file's bytes.
  received = 0;
  auto gone = http_client.send({.url = url("/gone")}, sink);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(gone->status, 403);
  EXPECT_EQ(gone->body, "expired link");
  EXPECT_EQ(received, 0u);
}

TEST_F(HttpClientTest, ASinkThatRefusesStopsTheTransferAndIsNotRetried) {
  server.routes().Get("/file", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(1 << 20, 'y'), "text/plain");
  });
  server.start();
  // The sink refuses the very first piece. A retry would have recorded a wait, so the empty list
  // of sleeps shows that the refusal was final.
  auto refused = client().send_with_retry({.url = url("/file")}, {}, fake.timing(),
                                          [](std::string_view) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::SinkRefused);
  EXPECT_TRUE(fake.sleeps.empty());
}

TEST_F(HttpClientTest, RetriesServerErrorsAndHonoursRetryAfterWithoutSleeping) {
  // Atomic because the handlers run on the server's threads while the test reads the count on its
  // own.
  std::atomic<int> calls{0};
  server.routes().Get("/flaky", [&](const httplib::Request&, httplib::Response& response) {
    const int call = ++calls;
    if (call == 1) {
      response.status = 503;
    } else if (call == 2) {
      response.status = 429;
      response.set_header("Retry-After", "2.0");
    } else {
      response.set_content("fine", "text/plain");
    }
  });
  server.routes().Get("/missing", [&](const httplib::Request&, httplib::Response& response) {
    ++calls;
    response.status = 404;
  });
  server.start();
  http::Client http_client = client();
  const auto started = std::chrono::steady_clock::now();
  auto flaky =
      http_client.send_with_retry({.url = url("/flaky")}, {.base_delay = 400ms}, fake.timing());
  ASSERT_TRUE(flaky) << flaky.error();
  EXPECT_EQ(flaky->body, "fine");
  EXPECT_EQ(calls.load(), 3);
  // The first wait is half of 400 ms. The second would be 400 ms by back-off, but the 429's
  // Retry-After sets it to 2000 ms.
  EXPECT_EQ(fake.sleeps, (std::vector<std::chrono::milliseconds>{200ms, 2000ms}));
  // The recorded waits add up to 2.2 s, so finishing in under 2 s shows that none was really
  // slept.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  calls = 0;
  fake.sleeps.clear();
  auto missing = http_client.send_with_retry({.url = url("/missing")}, {}, fake.timing());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(fake.sleeps.empty());
}

TEST_F(HttpClientTest, GivesBackTheLastAnswerWhenTheAttemptsAreUsedUp) {
  std::atomic<int> calls{0};
  server.routes().Get("/down", [&](const httplib::Request&, httplib::Response& response) {
    ++calls;
    response.status = 503;
  });
  server.start();
  auto down = client().send_with_retry({.url = url("/down")}, {.max_attempts = 3}, fake.timing());
  // When the attempts run out on a 503, the caller gets that answer and not an error, so testing
  // the outcome alone is not enough: the status must be read too. Three attempts have two waits
  // between them.
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(fake.sleeps.size(), 2u);
}

// A body that stops before its Content-Length on the first request, whole on the next.
TEST_F(HttpClientTest, ATruncatedBodyIsABrokenTransferThatARetryStartsOver) {
  const std::string body(200'000, 'z');
  std::atomic<int> calls{0};
  server.routes().Get("/file", [&](const httplib::Request&, httplib::Response& response) {
    const bool truncate = ++calls == 1;
    // The provider runs after the handler has returned, so `truncate`, a local of the handler, is
    // captured by copy, while `body` belongs to the test and can be a reference.
    response.set_content_provider(
        body.size(), "application/jsonl",
        [&, truncate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // Pieces are 8192 bytes, so the first offset at or past 100,000 is 13 * 8192 = 106,496.
          // Returning false there ends the answer with the rest of its Content-Length unsent.
          if (truncate && offset >= body.size() / 2) return false;
          const std::size_t piece = std::min<std::size_t>(8192, body.size() - offset);
          sink.write(body.data() + offset, piece);
          return true;
        });
  });
  server.start();
  http::Client http_client = client();
  std::string received;
  const http::BodySink sink = [&](std::string_view piece) {
    received.append(piece);
    return true;
  };
  auto once = http_client.send({.url = url("/file")}, sink);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().kind, http::ErrorKind::Transfer) << once.error();
  // The pieces before the break have already reached the sink, so a caller that streams must
  // expect part of a body when the send fails.
  EXPECT_LT(received.size(), body.size());

  // The handler cuts off only request number one, so the count goes back to zero to make the first
  // attempt below fail as well.
  calls = 0;
  received.clear();
  int restarts = 0;
  // The restart callback is where the caller drops what the broken attempt delivered. Without the
  // clear, `received` would hold the partial body followed by the whole one.
  auto retried = http_client.send_with_retry({.url = url("/file")}, {}, fake.timing(), sink, [&] {
    ++restarts;
    received.clear();
  });
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(received, body);
}

// Bytes that no compression of the answer shrinks, so that the reset falls inside the body.
std::string incompressible(std::size_t size) {
  std::string text(size, '\0');
  // The fixed start gives the same text in every run. It must not be zero, because shifts and XORs
  // of zero stay zero and every letter would be 'a'.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (char& c : text) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // 26 letters carry about 4.7 bits each, so even tightly packed 100,000 of them take some
    // 58,700 bytes, well beyond the 20,000 given to the relay.
    c = static_cast<char>('a' + state % 26);
  }
  return text;
}

TEST_F(HttpClientTest, AConnectionResetMidAnswerIsRetried) {
  const std::string body = incompressible(100'000);
  server.routes().Get("/file", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, "text/plain");
  });
  server.start();
  // Past the TLS handshake and into the body before the reset.
  service::test::ResettingRelay relay(server.port(), 1, 20'000);
  http::Client http_client = client();
  auto once = http_client.send({.url = relay.base_url() + "/file"});
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().kind, http::ErrorKind::Transfer) << once.error();

  // The first relay has already spent its one reset, so the retried request gets a relay of its
  // own and a client that has not used the other.
  service::test::ResettingRelay again(server.port(), 1, 20'000);
  http::Client fresh = client();
  auto retried = fresh.send_with_retry({.url = again.base_url() + "/file"}, {}, fake.timing());
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->body, body);
  // One connection that was reset and one that carried the whole body, with a single wait between
  // them.
  EXPECT_EQ(again.connections(), 2);
  EXPECT_EQ(fake.sleeps.size(), 1u);
}

TEST_F(HttpClientTest, RefusesAServerWhoseCertificateTheCaFileDoesNotSign) {
  std::atomic<int> calls{0};
  server.routes().Get("/", [&](const httplib::Request&, httplib::Response& response) {
    ++calls;
    response.set_content("should not be read", "text/plain");
  });
  server.start();
  http::Client stranger({.ca_file = service::test::test_certificates().other_ca_file});
  auto refused = stranger.send_with_retry({.url = url("/")}, {}, fake.timing());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Tls) << refused.error();
  // The handshake fails before any request is sent, so neither headers nor body reach a server
  // that the client does not trust.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(fake.sleeps.empty());
}

TEST_F(HttpClientTest, FetchesOnlyHttpsUrls) {
  server.start();
  // The first target is the running server's own port over plain http, so the refusal comes from
  // the scheme and not from a missing listener.
  for (const std::string& target :
       {std::string("http://127.0.0.1:") + std::to_string(server.port()),
        std::string("file:///etc/passwd"), std::string("")}) {
    auto refused = client().send({.url = target});
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error().kind, http::ErrorKind::InvalidRequest) << target;
  }
}

TEST_F(HttpClientTest, ARedirectIsNotFollowed) {
  std::atomic<int> followed{0};
  server.routes().Get("/moved", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/elsewhere");
  });
  server.routes().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& response) {
    ++followed;
    response.set_content("here", "text/plain");
  });
  server.start();
  // The token header shows what is at stake: following the redirect by itself could pass it on to
  // another address. The caller gets the 302 and decides.
  auto moved = client().send(
      {.url = url("/moved"), .headers = {{"X-Shopify-Access-Token", "do-not-forward"}}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(followed.load(), 0);
}

TEST_F(HttpClientTest, TimeOutAndCancellationEndATransferThatHangs) {
  std::atomic<bool> release{false};
  server.routes().Get("/hang", [&](const httplib::Request&, httplib::Response& response) {
    // Waits at most 300 * 10 ms = 3 s, far longer than the 200 ms time-out and the 100 ms before
    // cancelling. `release` ends it early so that the server need not sit out the rest.
    for (int waited = 0; waited < 300 && !release.load(); ++waited) {
      std::this_thread::sleep_for(10ms);
    }
    response.set_content("late", "text/plain");
  });
  server.start();
  http::Client impatient({.ca_file = server.ca_file(), .total_timeout = 200ms});
  auto late = impatient.send({.url = url("/hang")});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, http::ErrorKind::Timeout) << late.error();

  // The client keeps a pointer to this flag, so the flag is declared first and outlives it.
  std::atomic<bool> cancel{false};
  http::Client cancellable({.ca_file = server.ca_file(), .cancel = &cancel});
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  auto cancelled = cancellable.send_with_retry({.url = url("/hang")}, {}, fake.timing());
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  release = true;
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, http::ErrorKind::Cancelled) << cancelled.error();
  EXPECT_TRUE(fake.sleeps.empty());
}

TEST_F(HttpClientTest, NoSecretReachesAnErrorTextOrADebugForm) {
  server.start();
  const std::string token = "shpat_secret_token_value";
  const std::string signature = "X-Goog-Signature=abcdef0123";
  // Puts a secret in each place a request can carry one: the query, two headers, one of them in
  // lower case, and the body.
  const http::Request request{
      .method = "POST",
      .url = "https://127.0.0.1:1/bulk.jsonl?" + signature,
      .headers = {{"X-Shopify-Access-Token", token}, {"authorization", "Bearer " + token}},
      .body = "client_secret=" + token};
  auto refused = client().send(request);
  ASSERT_FALSE(refused);
  std::ostringstream shown;
  // The error and the request go into one text, so each check below covers both printed forms.
  shown << refused.error() << '\n' << request;
  EXPECT_THAT(shown.str(), Not(HasSubstr(token)));
  EXPECT_THAT(shown.str(), Not(HasSubstr(signature)));
  // What helps in finding a problem stays readable: the header's name, and the URL up to its
  // query.
  EXPECT_THAT(shown.str(), HasSubstr("X-Shopify-Access-Token: [redacted]"));
  EXPECT_THAT(shown.str(), HasSubstr("https://127.0.0.1:1/bulk.jsonl"));
}

TEST(FormEncoding, PercentEncodesEverythingButTheUnreservedCharacters) {
  // A space becomes %20 and not '+'. An '&' or '=' inside a value is encoded so that it cannot
  // split the pair, and the pairs keep the order in which they were given.
  EXPECT_EQ(http::form_encode({{"grant_type", "client_credentials"},
                               {"client_id", "a b&c=d"},
                               {"client_secret", "x+y/z~"}}),
            "grant_type=client_credentials&client_id=a%20b%26c%3Dd&client_secret=x%2By%2Fz~");
}

}  // namespace
