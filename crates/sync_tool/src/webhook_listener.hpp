// The HTTP side of `shopify serve`: a small plain-HTTP server, meant to sit on a loopback or LAN
// address behind the operator's TLS proxy, that hands each POST to the webhook receiver and
// answers what the receiver says.
//
//   sync_tool::WebhookListener listener(receiver, {.host = "127.0.0.1", .port = 8080});
//   if (auto bound = listener.bind(); !bound) return report(bound.error());
//   std::jthread serving([&] { listener.run(); });
//   ...
//   listener.stop();  // no new connection; run() returns once the requests it holds are answered
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "service/sync/shopify_webhooks.hpp"

namespace sync_tool {

struct ListenerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port, which port() then gives
  std::string path = "/webhooks/shopify";
  // Connections served at once: the server gives each connection a thread for as long as it
  // is open, an idle kept-alive one included. The receiver groups the requests that wait for
  // the store into one commit, so more threads mean larger groups rather than more commits.
  std::size_t threads = 64;
  // How long an idle kept-alive connection may hold its thread.
  std::chrono::seconds keep_alive_timeout{2};
  // Shopify's order payloads stay far below this; a larger body is refused before it is read.
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  // A client that stalls this long while sending is dropped, so it cannot hold a thread; well
  // inside Shopify's own 5 seconds.
  std::chrono::seconds read_timeout{5};
};

// What the listener has answered since it started.
struct ListenerCounts {
  std::uint64_t requests = 0;
  std::uint64_t recorded = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t ignored = 0;
  std::uint64_t refused = 0;      // 4xx: unsigned, forged, another shop, malformed, wrong path
  std::uint64_t unavailable = 0;  // 5xx: the store could not keep a delivery
};

class WebhookListener {
 public:
  WebhookListener(service::sync::shopify_webhooks::Receiver& receiver, ListenerOptions options);
  WebhookListener(const WebhookListener&) = delete;
  WebhookListener& operator=(const WebhookListener&) = delete;
  ~WebhookListener();

  // Takes the address; the error says why it could not.
  [[nodiscard]] std::expected<void, std::string> bind();
  // The port bound; 0 before bind().
  [[nodiscard]] int port() const noexcept;
  // Serves until stop(); returns once every request it accepted has been answered.
  void run();
  // Stops accepting. Safe from any thread, before or during run().
  void stop();

  [[nodiscard]] ListenerCounts counts() const noexcept;

 private:
  struct Server;

  service::sync::shopify_webhooks::Receiver& receiver_;
  ListenerOptions options_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> recorded_{0};
  std::atomic<std::uint64_t> duplicates_{0};
  std::atomic<std::uint64_t> ignored_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> unavailable_{0};
};

}  // namespace sync_tool
