#include "webhook_listener.hpp"

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace sync_tool {

namespace hooks = service::sync::shopify_webhooks;

struct WebhookListener::Server {
  httplib::Server http;
};

WebhookListener::WebhookListener(hooks::Receiver& receiver, ListenerOptions options)
    : receiver_(receiver), options_(std::move(options)), server_(std::make_unique<Server>()) {
  httplib::Server& http = server_->http;
  const std::size_t threads = options_.threads == 0 ? 1 : options_.threads;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_payload_max_length(options_.max_body_bytes);
  // An answer is a few small writes; without this, each waits for the client's delayed ACK.
  http.set_tcp_nodelay(true);
  http.set_read_timeout(static_cast<time_t>(options_.read_timeout.count()), 0);
  http.set_write_timeout(static_cast<time_t>(options_.read_timeout.count()), 0);
  http.set_keep_alive_timeout(static_cast<time_t>(options_.keep_alive_timeout.count()));
  http.Post(options_.path, [this](const httplib::Request& request, httplib::Response& response) {
    ++requests_;
    const hooks::Answer answer = receiver_.receive(
        [&request](std::string_view name) -> std::optional<std::string> {
          const std::string key(name);
          if (!request.has_header(key)) return std::nullopt;
          return request.get_header_value(key);
        },
        request.body);
    switch (answer.outcome) {
      case hooks::Outcome::Recorded: ++recorded_; break;
      case hooks::Outcome::Duplicate: ++duplicates_; break;
      case hooks::Outcome::Ignored: ++ignored_; break;
      case hooks::Outcome::Unavailable: ++unavailable_; break;
      case hooks::Outcome::Unauthorized:
      case hooks::Outcome::WrongShop:
      case hooks::Outcome::Malformed: ++refused_; break;
    }
    if (answer.status >= 400) {
      // The receiver's message names what was wrong, never the secret or the payload.
      std::cerr << "webhook from " << request.remote_addr << " answered " << answer.status << ": "
                << answer.message << '\n';
    }
    response.status = answer.status;
    response.set_content(answer.message + "\n", "text/plain; charset=utf-8");
  });
}

WebhookListener::~WebhookListener() {
  stop();
}

std::expected<void, std::string> WebhookListener::bind() {
  errno = 0;
  httplib::Server& http = server_->http;
  if (options_.port == 0) {
    const int bound = http.bind_to_any_port(options_.host);
    if (bound <= 0) {
      return std::unexpected("cannot listen on " + options_.host + ": " + std::strerror(errno));
    }
    port_ = bound;
    return {};
  }
  if (!http.bind_to_port(options_.host, options_.port)) {
    return std::unexpected("cannot listen on " + options_.host + ":" +
                           std::to_string(options_.port) + ": " + std::strerror(errno));
  }
  port_ = options_.port;
  return {};
}

int WebhookListener::port() const noexcept {
  return port_;
}

void WebhookListener::run() {
  running_ = true;
  // A stop() that came first wins; one that comes later waits below until the server runs.
  if (!stopped_) server_->http.listen_after_bind();
  running_ = false;
}

void WebhookListener::stop() {
  stopped_ = true;
  // The server ignores a stop before it runs, so one that arrives while run() is starting waits
  // for it to be running (or to have failed) and then stops it.
  while (running_ && !server_->http.is_running()) std::this_thread::yield();
  server_->http.stop();
}

ListenerCounts WebhookListener::counts() const noexcept {
  return ListenerCounts{requests_.load(), recorded_.load(), duplicates_.load(),
                        ignored_.load(),  refused_.load(),  unavailable_.load()};
}

}  // namespace sync_tool
