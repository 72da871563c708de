// service-sync shopify serve: the webhook listener of one shop, in front of a store file. Each
// delivery is checked, kept and answered at once; a thread of its own applies what was kept to
// the cards. SIGTERM or SIGINT stops it cleanly: no new connection is taken, every request held
// is answered, what was kept is applied, and the program exits 0.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "service/bootstrap/credential_loader.hpp"
#include "service/bootstrap/secret_chain.hpp"
#include "service/db/sqlite.hpp"
#include "service/net/http.hpp"
#include "service/sync/shopify_admin.hpp"
#include "service/sync/shopify_webhooks.hpp"
#include "shopify_group.hpp"
#include "tool_support/outcome.hpp"
#include "tool_support/store_failure.hpp"
#include "webhook_listener.hpp"

namespace sync_tool {
namespace {

namespace hooks = service::sync::shopify_webhooks;
namespace sq = service::db::sqlite;
namespace chain = service::bootstrap::secret_chain;
namespace loader = service::bootstrap::credential_loader;
namespace efs = service::security::encrypted_file_store;
namespace admin = service::sync::shopify_admin;
using tool_support::count_of;
using tool_support::Failure;
using tool_support::JsonDocument;

// Where the app's client secret is kept in the secret stores.
constexpr std::string_view kClientSecretRef = "encfile:shopify/client_secret";

constexpr tool_support::OptionSpec kListenOption{
    "--listen", "ADDR:PORT",
    "the loopback or LAN address to take deliveries on, such as 127.0.0.1:8080 or [::1]:8080"};
constexpr tool_support::OptionSpec kPathOption{
    "--path", "PATH", "the request path Shopify's subscriptions name (/webhooks/shopify)"};
constexpr tool_support::OptionSpec kReconcileOption{
    "--reconcile-every", "MINUTES",
    "fetch the orders updated since the last fetch at start and every MINUTES (15; 0: never)"};

// Where the Admin API credentials of the reconciliation are kept: a token, or else the app's
// client id beside the client secret for the client credentials grant.
constexpr std::string_view kTokenRef = "encfile:shopify/token";
constexpr std::string_view kClientIdRef = "encfile:shopify/client_id";

// What parse_listen yields: the host as a numeric address without brackets and a port from 0 to
// 65535. For example, [::1]:8080 becomes host ::1 and port 8080; serve puts the brackets back when
// it shows the address.
struct ListenAddress {
  std::string host;
  int port = 0;
};

// A loopback or private address: the listener speaks plain HTTP and belongs behind a TLS proxy
// on the same host or network, never open to the internet (nor on every address at once).
bool is_local_address(const std::string& host) {
  // Sixteen bytes hold either family: inet_pton writes four for IPv4 and sixteen for IPv6, in
  // network order, so bytes[0] is the leading part of the address in both cases.
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) {
    const unsigned a = bytes[0];
    const unsigned b = bytes[1];
    return a == 127 || a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 169 && b == 254);
  }
  if (inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1) {
    const std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The masks compare prefixes that do not end on a byte boundary. 0xfe keeps seven bits, so fc
    // and fd both match fc00::/7, the unique local addresses; 0xc0 keeps the top two bits of the
    // second byte, so fe80 to febf match fe80::/10, link-local. The address :: is neither of these
    // nor the loopback.
    return bytes == loopback || (bytes[0] & 0xfe) == 0xfc ||
           (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
  }
  // Host names end here, because inet_pton takes numeric addresses only and nothing is looked up.
  // parse_listen replaces localhost beforehand for this reason.
  return false;
}

// Splits at the last colon, since an IPv6 host contains colons itself. Text without a colon, or
// with nothing after the last one, is turned away before the port is read. The error strings are
// complete messages that serve prints as usage errors.
std::expected<ListenAddress, std::string> parse_listen(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    return std::unexpected("--listen wants ADDR:PORT, such as 127.0.0.1:8080");
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  const std::string port_text = text.substr(colon + 1);
  int port = 0;
  // The range test inside the loop keeps port from overflowing on long input. For 999999 the value
  // is 99999 after five digits, and the sixth is refused before it is multiplied in. A number that
  // passes the limit with its last digit, such as 70000, is caught by the check after the loop.
  for (const char digit : port_text) {
    if (digit < '0' || digit > '9' || port > 65535) {
      return std::unexpected("--listen: not a port: " + tool_support::in_quotes(port_text));
    }
    port = port * 10 + (digit - '0');
  }
  if (port > 65535) {
    return std::unexpected("--listen: not a port: " + tool_support::in_quotes(port_text));
  }
  if (!is_local_address(host)) {
    return std::unexpected("--listen: " + tool_support::in_quotes(host) +
                           " is not a loopback or private address; the listener speaks plain "
                           "HTTP and belongs behind a TLS proxy on this host or network");
  }
  return ListenAddress{std::move(host), port};
}

// Applies kept deliveries whenever the receiver kept one, and once a second in case a wake-up
// was missed or an apply failed; forgets expired event ids once an hour.
class Applier {
 public:
  explicit Applier(const sq::SqliteStore& store) : store_(store) {}

  // Called through the receiver's on_recorded hook. The flag is set under the mutex, so a wake
  // that comes while run is draining is not lost: woken_ stays true and the next wait returns at
  // once.
  void wake() {
    const std::lock_guard lock(mutex_);
    woken_ = true;
    changed_.notify_one();
  }

  // Asks for one last round instead of cutting work short: run still drains after it has seen the
  // flag. Call it once nothing can record deliveries any more, then join the thread.
  void stop() {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_one();
  }

  void run() {
    auto last_purge = std::chrono::steady_clock::now();
    while (true) {
      bool last = false;
      {
        // The lock covers only the wait and the two flags. Draining happens outside it, so a
        // request that calls wake does not have to wait for the store work. Clearing woken_ before
        // the drain means that a delivery kept during the drain causes another round.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(1), [&] { return woken_ || stopping_; });
        woken_ = false;
        // stopping_ is copied before the drain, so the loop ends only after a drain that began
        // once stop was called. Testing the member afterwards could end the loop on a drain that
        // started too early.
        last = stopping_;
      }
      drain();
      if (std::chrono::steady_clock::now() - last_purge > std::chrono::hours(1)) {
        // The time moves before the purge is tried, so a purge that fails is tried again an hour
        // later and not every second. The interval runs on the steady clock, which clock changes
        // do not disturb, while the purge itself is given calendar time.
        last_purge = std::chrono::steady_clock::now();
        if (auto purged = store_.purge_webhook_events(std::time(nullptr)); !purged) {
          std::cerr << "warning: expired event ids not forgotten: " << purged.error().message()
                    << '\n';
        }
      }
      if (last) return;
    }
  }

  // Read without the mutex while only run's thread changes the counts, so call this after that
  // thread has been joined, as serve does.
  [[nodiscard]] const hooks::ApplyCounts& counts() const noexcept { return counts_; }
  [[nodiscard]] const std::optional<std::string>& failure() const noexcept { return failure_; }

 private:
  // Repeats apply_pending until a call reports no deliveries, adding each call's counts to the
  // total. If three calls report 100, 40 and 0 deliveries, the third ends the loop. An error ends
  // this round only; the one-second wait in run brings the next attempt.
  void drain() {
    while (true) {
      auto applied = hooks::apply_pending(store_);
      if (!applied) {
        // Kept deliveries stay kept: the next round, or the next start, applies them.
        failure_ = applied.error().message();
        std::cerr << "warning: kept webhooks not applied yet: " << *failure_ << '\n';
        return;
      }
      counts_ += *applied;
      if (applied->deliveries == 0) return;
    }
  }

  const sq::SqliteStore& store_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
  bool stopping_ = false;
  hooks::ApplyCounts counts_;
  std::optional<std::string> failure_;
};

// The incremental fetch on a timer: what webhooks missed (a delivery Shopify gave up on after
// its retries, one sent while the listener was down) arrives with the next fetch. Runs at start,
// which covers the time the listener was down, and then every `every`.
class Reconciler {
 public:
  Reconciler(const sq::SqliteStore& store, admin::AdminOptions options,
             admin::Credentials credentials, std::chrono::minutes every)
      : store_(store),
        options_(std::move(options)),
        credentials_(std::move(credentials)),
        every_(every) {
    // The options point into this object, so it must stay at one address for as long as a client
    // may use them. serve keeps it behind a unique_ptr and joins the thread before it goes away.
    options_.cancel = &cancel_;
  }

  // Two signals are needed: cancel_ reaches a fetch that is in progress, while stopping_ and the
  // notification end the wait between fetches. Setting stopping_ under the mutex keeps the wake-up
  // from slipping in between run's check and its sleep.
  void stop() {
    cancel_ = true;
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_one();
  }

  // The client is opened once and reused for each fetch. If it cannot be opened, only this thread
  // ends, with a warning; the webhooks are still taken and the summary shows zero fetches.
  void run() {
    auto client = admin::AdminClient::open(options_, credentials_,
                                           service::net::http::Timing::system(&cancel_));
    if (!client) {
      std::cerr << "warning: no reconciliation: " << client.error().message << '\n';
      return;
    }
    while (true) {
      auto pulled = admin::pull_updated_orders(*client, store_, {});
      if (pulled) {
        ++runs_;
        // A fetch that fails after cancel_ is set is taken as the result of stopping, so it gives
        // no warning. Failed fetches are not counted in runs_.
        orders_read_ += pulled->counts.read;
      } else if (!cancel_) {
        // The mark stays where the last committed page left it: the next run repeats the rest.
        std::cerr << "warning: reconciliation failed: " << pulled.error().message << '\n';
      }
      // The wait starts after the fetch, so `every_` is the pause between fetches and not the
      // distance between their starts: with 15 minutes and a fetch of 2, the next begins about 17
      // minutes after the last. If stop was called during the fetch, the predicate already holds
      // and the loop ends at once.
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, every_, [&] { return stopping_; })) return;
    }
  }

  [[nodiscard]] std::uint64_t runs() const noexcept { return runs_; }
  [[nodiscard]] std::uint64_t orders_read() const noexcept { return orders_read_; }

 private:
  const sq::SqliteStore& store_;
  admin::AdminOptions options_;
  admin::Credentials credentials_;
  std::chrono::minutes every_;
  std::atomic<bool> cancel_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> runs_ = 0;
  std::atomic<std::uint64_t> orders_read_ = 0;
};

// The reconciliation's credentials: the Admin API token where one is kept, else the app's
// client id with the client secret the webhooks are checked with; nothing when neither is kept.
std::optional<admin::Credentials> admin_credentials(const loader::CredentialLoader& credentials,
                                                    const std::string& client_secret) {
  const auto load = [&](std::string_view ref) {
    return credentials.load({.secret_ref = std::string(ref),
                             .client_id = std::nullopt,
                             .client_id_optional = true,
                             .description = "Shopify Admin API"});
  };
  // The token wins when both are kept. If it cannot be loaded, the client id is tried next, and
  // without either the caller gets nullopt and goes on without reconciliation.
  if (auto token = load(kTokenRef)) return admin::AccessToken{std::move(*token)};
  if (auto client_id = load(kClientIdRef)) {
    return admin::ClientCredentials{std::move(*client_id), client_secret};
  }
  return std::nullopt;
}

// Adds three groups to the document. `reconciler` is null when reconciliation is off or has no
// credentials, and its entry is then an empty document, which sets it apart from a reconciler that
// ran and fetched nothing.
void add_counts(JsonDocument& document, const ListenerCounts& heard,
                const hooks::ApplyCounts& applied, const Reconciler* reconciler) {
  document["webhooks"] = {{"received", heard.requests},     {"recorded", heard.recorded},
                          {"duplicates", heard.duplicates}, {"ignored", heard.ignored},
                          {"refused", heard.refused},       {"unavailable", heard.unavailable}};
  document["cards"] = {{"added", applied.added},         {"updated", applied.updated},
                       {"unchanged", applied.unchanged}, {"stale", applied.stale},
                       {"deferred", applied.deferred},   {"refused", applied.refused}};
  document["reconciliation"] =
      reconciler == nullptr
          ? JsonDocument()
          : JsonDocument{{"runs", reconciler->runs()}, {"orders_read", reconciler->orders_read()}};
}

std::string fetches(std::uint64_t runs) {
  return std::to_string(runs) + (runs == 1 ? " fetch" : " fetches");
}

// The text counterpart of add_counts. The ignored and unavailable webhooks appear only in the JSON
// form, so the counts shown here need not add up to the number received.
std::string summary_line(const ListenerCounts& heard, const hooks::ApplyCounts& applied,
                         const Reconciler* reconciler) {
  return "webhooks: " + std::to_string(heard.requests) + " received, " +
         std::to_string(heard.recorded) + " recorded, " + count_of(heard.duplicates, "duplicate") +
         ", " + std::to_string(heard.refused) +
         " refused; cards: " + std::to_string(applied.added) + " added, " +
         std::to_string(applied.updated) + " updated, " + std::to_string(applied.unchanged) +
         " unchanged, " + std::to_string(applied.stale) + " stale payloads skipped, " +
         std::to_string(applied.refused) + " refused, " + std::to_string(applied.deferred) +
         " deferred; " +
         (reconciler == nullptr ? std::string("no reconciliation")
                                : "reconciliation: " + fetches(reconciler->runs()) + ", " +
                                      count_of(reconciler->orders_read(), "order") + " read");
}

// Checks the arguments, opens the secrets and the store, binds the listener, and only then starts
// threads, so the early returns have no thread to join. After that it waits for a signal or for
// the listener to end, and stops the parts in a fixed order.
int serve(const ShopifyInvocation& invocation, std::ostream& out, std::ostream& err) {
  const bool json = invocation.has(kJsonOption);
  const std::string& file = invocation.operands.front();
  JsonDocument document = tool_support::json_document();
  document["file"] = file;
  // Shortens the failures that consist of a kind, a message and a status. It captures the document
  // by reference, so each failure reports the fields that were set before it.
  const auto fail = [&](std::string kind, std::string message, int status) {
    return tool_support::fail(
        out, err, json, document,
        Failure{std::move(kind), std::move(message), std::nullopt, std::nullopt, status});
  };

  const std::optional<std::string> shop = invocation.value(kShopOption);
  if (!shop) return fail("Usage", "serve needs --shop NAME", tool_support::kExitUsage);
  const std::optional<std::string> listen_text = invocation.value(kListenOption);
  if (!listen_text)
    return fail("Usage", "serve needs --listen ADDR:PORT", tool_support::kExitUsage);
  auto address = parse_listen(*listen_text);
  if (!address) return fail("Usage", address.error(), tool_support::kExitUsage);
  auto host = admin::shop_host(*shop);
  if (!host) return fail("Usage", host.error().message, tool_support::kExitUsage);
  const std::string domain = *host;
  document["shop"] = domain;
  std::chrono::minutes reconcile_every{15};
  if (auto every = invocation.value(kReconcileOption)) {
    const bool digits = every->size() <= 4 &&
                        std::ranges::all_of(*every, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(*every) > 1440) {
      return fail("Usage", "--reconcile-every wants minutes from 0 to 1440",
                  tool_support::kExitUsage);
    }
    // From 0 to 1440 minutes, which is one day; 0 means that no Reconciler is made below.
    reconcile_every = std::chrono::minutes(std::stoi(*every));
  }

  auto secrets = open_secrets(secret_options(invocation));
  if (!secrets) return tool_support::fail(out, err, json, document, secrets.error());
  const loader::CredentialLoader credentials(secrets->system_store(), secrets->fallback_store());
  auto client_secret = credentials.load({.secret_ref = std::string(kClientSecretRef),
                                         .client_id = std::nullopt,
                                         .client_id_optional = true,
                                         .description = "Shopify app client secret"});
  if (!client_secret)
    return fail("SecretUnavailable", client_secret.error(), tool_support::kExitFailed);

  // Unlike pull, serve does not create the file, so a mistyped path is an error here and does not
  // start a listener on an empty store.
  auto store = sq::open_file(tool_support::path_from_argument(file), {.create_if_missing = false});
  if (!store) {
    return tool_support::fail(out, err, json, document, tool_support::failure_of(store.error()));
  }

  std::unique_ptr<Reconciler> reconciler;
  if (reconcile_every.count() > 0) {
    // Must come before the Receiver is built: the client secret is copied into the credentials
    // here when the client id is used, and is moved into the Receiver further down.
    if (auto admin_login = admin_credentials(credentials, *client_secret)) {
      admin::AdminOptions admin_options{.shop = *shop};
      if (auto base = invocation.value(kApiBaseOption)) admin_options.api_base = *base;
      if (auto ca = invocation.value(kCaFileOption)) {
        admin_options.ca_file = tool_support::path_from_argument(*ca);
      }
      reconciler = std::make_unique<Reconciler>(*store, std::move(admin_options),
                                                std::move(*admin_login), reconcile_every);
    } else {
      err << "warning: no reconciliation: neither " << kTokenRef << " nor " << kClientIdRef
          << " is in the secret stores\n";
    }
  }

  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // reach only the wait below, which turns them into an orderly stop.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

  // The applier, the receiver and the listener each refer to something declared before them, so
  // this order also makes their destruction run the right way round. The receiver's hook may call
  // wake before the applier's thread runs; the flag keeps that wake.
  Applier applier(*store);
  hooks::Receiver receiver(*store, std::move(*client_secret),
                           {.shop_domain = domain, .on_recorded = [&applier] { applier.wake(); }});
  ListenerOptions listener_options{.host = address->host, .port = address->port};
  if (auto path = invocation.value(kPathOption)) listener_options.path = *path;
  WebhookListener listener(receiver, listener_options);
  // Binding is a step of its own before the threads, so an address that cannot be bound is
  // reported as a plain failure. The signal mask is put back on this path too.
  if (auto bound = listener.bind(); !bound) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return fail("ListenFailed", bound.error(), tool_support::kExitFailed);
  }
  const std::string shown_host =
      address->host.find(':') == std::string::npos ? address->host : "[" + address->host + "]";
  // The port comes from the listener and not from the option, so that port 0, which lets the
  // system choose one, is shown as the port in use.
  document["listen"] = shown_host + ":" + std::to_string(listener.port());
  err << "listening on " << shown_host << ':' << listener.port() << listener_options.path << " for "
      << domain << std::endl;

  std::thread applying([&applier] { applier.run(); });
  std::thread reconciling;
  if (reconciler) reconciling = std::thread([&reconciler] { reconciler->run(); });
  std::atomic<bool> listener_ended = false;
  std::thread serving([&] {
    listener.run();
    listener_ended = true;
  });
  std::optional<int> signal_number;
  while (!listener_ended) {
    const timespec tick{0, 200'000'000};
    // The wait ends every 200 milliseconds so that the loop can notice a listener that ended
    // without a signal. On a timeout sigtimedwait returns -1, which the test for a positive number
    // passes over.
    const int caught = sigtimedwait(&stop_signals, nullptr, &tick);
    if (caught > 0) {
      signal_number = caught;
      break;
    }
  }
  // The listener and the reconciler are both told to stop before either is joined, so they wind
  // down side by side. The applier comes last: requests that are still being answered may record
  // deliveries until serving has been joined, and only a drain after that point covers them all.
  listener.stop();
  if (reconciler) reconciler->stop();
  serving.join();
  if (reconciling.joinable()) reconciling.join();
  applier.stop();
  applying.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  // Read after the joins, when the listening, applying and reconciling threads have ended and the
  // numbers no longer change.
  const ListenerCounts heard = listener.counts();
  // Without a signal the loop can have ended only because listener.run returned. The kept
  // deliveries have still been through the applier's last round, but the command reports a
  // failure.
  if (!signal_number) {
    return fail("ListenFailed", "the listener stopped on its own", tool_support::kExitFailed);
  }
  if (json) {
    add_counts(document, heard, applier.counts(), reconciler.get());
    tool_support::write_json(out, document);
  } else {
    out << summary_line(heard, applier.counts(), reconciler.get()) << '\n';
  }
  return tool_support::kExitOk;
}

}  // namespace

// The options listed here are the ones serve reads itself, together with the secret options it
// hands to secret_options. The details text is what the user sees of the stopping order and the
// reconciliation, so it has to change along with serve.
ShopifyCommand shopify_serve_command() {
  return ShopifyCommand{
      .text =
          {.name = "serve",
           .operands = {"FILE"},
           .options = {kShopOption, kListenOption, kPathOption, kReconcileOption, kApiBaseOption,
                       kCaFileOption, kSecretsOption, kKeyFileOption, kPassphraseFileOption,
                       kJsonOption},
           .summary = "take the shop's order webhooks into FILE's cards until stopped",
           .details =
               "Listens on ADDR:PORT, a loopback or LAN address behind the operator's TLS\n"
               "proxy, for POST requests to PATH carrying the topics orders/create,\n"
               "orders/updated, orders/fulfilled, fulfillments/create and\n"
               "fulfillments/update. Each delivery's X-Shopify-Hmac-Sha256 is checked on the\n"
               "raw body with the app's client secret (shopify/client_secret in the secret\n"
               "stores) before anything else; a forged or unsigned one is answered 401 and\n"
               "kept nowhere. A signed delivery is kept in FILE and answered 200 at once; a\n"
               "repeat of an event already kept is answered 200 and dropped; the cards follow\n"
               "moments later, unless the order's payload is older than what they show.\n"
               "What webhooks miss comes with the reconciliation: the orders updated since the\n"
               "last fetch, fetched at start and every --reconcile-every minutes, with the\n"
               "Admin API token (shopify/token) or the client credentials grant\n"
               "(shopify/client_id beside the client secret); run a pull first.\n"
               "SIGTERM or Ctrl-C stops the listener: it takes no new connection, answers the\n"
               "requests it holds, applies what it kept, prints one summary line and exits 0."},
      .run = &serve};
}

}  // namespace sync_tool
