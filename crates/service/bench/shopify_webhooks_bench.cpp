// What a webhook's checks cost beyond the signature itself: the receiver's whole check of a
// delivery (signature, identity headers, shop, topic, UTF-8) beside the bare HMAC-SHA256 of the
// same body compared with the decoded header ("hmac"), for bodies of an order's usual sizes.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "service/sync/shopify_webhooks.hpp"
#include "shopify_signing.hpp"

namespace {

namespace hooks = service::sync::shopify_webhooks;

constexpr std::string_view kSecret = "shpss_bench_client_secret";
constexpr std::string_view kShop = "bench.myshopify.com";

using Mac = std::array<unsigned char, crypto_auth_hmacsha256_BYTES>;

Mac hmac(std::string_view body) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(kSecret.data()),
                              kSecret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(body.data()),
                                body.size());
  Mac mac{};
  crypto_auth_hmacsha256_final(&state, mac.data());
  return mac;
}

// An order payload of about `bytes` bytes: line items until it is that long.
std::string order_body(std::size_t bytes) {
  std::string body =
      R"({"id":450789469,"admin_graphql_api_id":"gid:\/\/shopify\/Order\/450789469",)"
      R"("email":"a@example.com","updated_at":"2026-12-01T10:00:00-05:00","line_items":[)";
  for (int item = 0; body.size() < bytes; ++item) {
    if (item > 0) body += ',';
    body += R"({"id":)" + std::to_string(466157049 + item) +
            R"(,"product_id":632910392,"title":"Wireless headset – black","quantity":1})";
  }
  body += "]}";
  return body;
}

struct Delivery {
  std::string body;
  std::map<std::string, std::string, std::less<>> headers;
};

Delivery delivery(std::size_t bytes) {
  Delivery made{order_body(bytes), {}};
  const std::string signature = service::test_signing::shopify_signature(made.body, kSecret);
  // Looked up as a server hands them over: already in the case the client sent.
  made.headers = {{"X-Shopify-Topic", "orders/updated"},
                  {"X-Shopify-Hmac-Sha256", signature},
                  {"X-Shopify-Shop-Domain", std::string(kShop)},
                  {"X-Shopify-API-Version", "2026-10"},
                  {"X-Shopify-Webhook-Id", "b54557e4-bdd9-4b37-8a5f-bf7d70bcd043"},
                  {"X-Shopify-Event-Id", "98880550-7158-44d4-b7cd-2c97c8a091b5"},
                  {"X-Shopify-Triggered-At", "2026-12-01T15:00:00.000Z"}};
  return made;
}

service::sync::webhook::HeaderLookup lookup(const Delivery& made) {
  return [&made](std::string_view name) -> std::optional<std::string> {
    const auto found = made.headers.find(name);
    if (found == made.headers.end()) return std::nullopt;
    return found->second;
  };
}

// The bare check: the body's HMAC against the header's decoded bytes.
bool bare_check(const Delivery& made) {
  const std::string& header = made.headers.find("X-Shopify-Hmac-Sha256")->second;
  Mac sent{};
  std::size_t length = 0;
  if (sodium_base642bin(sent.data(), sent.size(), header.data(), header.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != sent.size()) {
    return false;
  }
  const Mac computed = hmac(made.body);
  return sodium_memcmp(sent.data(), computed.data(), sent.size()) == 0;
}

const service::db::sqlite::SqliteStore& unused_store() {
  // The check writes nothing; the receiver only needs a store to exist.
  static const auto store = service::db::sqlite::open_in_memory();
  return *store;
}

void webhook_check_lib(benchmark::State& state) {
  const Delivery made = delivery(static_cast<std::size_t>(state.range(0)));
  const hooks::Receiver receiver(unused_store(), std::string(kSecret),
                                 {.shop_domain = std::string(kShop)});
  const auto headers = lookup(made);
  if (!service::bench::twins_agree(state, receiver.check(headers, made.body).has_value(),
                                   "the receiver refused a signed delivery")) {
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(receiver.check(headers, made.body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * made.body.size()));
}

void webhook_check_hmac(benchmark::State& state) {
  const Delivery made = delivery(static_cast<std::size_t>(state.range(0)));
  if (sodium_init() < 0 || !service::bench::twins_agree(state, bare_check(made),
                                                        "the bare HMAC refused its own header")) {
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(bare_check(made));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * made.body.size()));
}

// Argument: the body's size in bytes; Shopify's order payloads are mostly a few kB to tens of kB.
BENCHMARK(webhook_check_lib)
    ->Name("webhook_check/lib")
    ->ArgName("bytes")
    ->Arg(2048)
    ->Arg(16384)
    ->Arg(262144);
BENCHMARK(webhook_check_hmac)
    ->Name("webhook_check/hmac")
    ->ArgName("bytes")
    ->Arg(2048)
    ->Arg(16384)
    ->Arg(262144);

}  // namespace
