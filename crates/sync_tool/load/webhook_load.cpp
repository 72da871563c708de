// service-webhook-load: how `service-sync shopify serve` holds a steady stream of deliveries.
// Starts the built program on a loopback port with a new store file and secrets file, sends
// signed orders/updated deliveries at a fixed rate for a fixed time (each a different order),
// stops the program with SIGTERM, and then checks the store: every delivery answered 200 must
// be a card. Prints the answer times (from the moment each delivery was due, so a stalled server
// cannot hide its queue) and exits 1 when any delivery was lost or not answered 200.
//
//   service-webhook-load [--rate PER_SECOND] [--seconds N] [--senders N]   (200, 30, 32)
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/db/sqlite.hpp"
#include "service/security/encrypted_file_store.hpp"
#include "shopify_signing.hpp"

#ifndef SERVICE_SYNC_PATH
#error "SERVICE_SYNC_PATH must name the built service-sync"
#endif

namespace {

namespace fs = std::filesystem;
namespace efs = service::security::encrypted_file_store;
using Clock = std::chrono::steady_clock;

// Used on both sides: stored in the secrets file the child is given and used by sign(), so the two
// cannot drift apart.
constexpr std::string_view kSecret = "shpss_load_client_secret";

std::string sign(std::string_view body) {
  return service::test_signing::shopify_signature(body, kSecret);
}

// An order payload of a few kB, about what a small shop's orders/updated carries.
std::string order_body(std::uint64_t order) {
  // The order number serves as id, GraphQL id and name, so two numbers never give the same order.
  const std::string id = std::to_string(order);
  std::string body = R"({"id":)" + id + R"(,"admin_graphql_api_id":"gid:\/\/shopify\/Order\/)" +
                     id + R"(","name":"#)" + id +
                     R"(","email":"load@example.com","updated_at":"2026-12-01T10:00:00-05:00",)"
                     R"("line_items":[)";
  for (int item = 0; item < 12; ++item) {
    if (item > 0) body += ',';
    // Twelve items fit below the factor of 100, so line item ids stay distinct across orders:
    // order 5000000 has 500000000 to 500000011, and the next order starts at 500000100.
    body += R"({"id":)" + std::to_string(order * 100 + static_cast<std::uint64_t>(item)) +
            R"(,"product_id":632910392,"title":"Wireless headset, black, with charging stand",)"
            R"("quantity":1,"sku":"HS-1000-BLK","vendor":"Load test"})";
  }
  return body + R"(],"fulfillments":[]})";
}

struct Arguments {
  int rate = 200;
  int seconds = 30;
  int senders = 32;
};

// Reads flag and value pairs. atoi gives 0 for text that is no number, which the lower bound
// refuses along with values out of range.
bool parse(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--rate" && value > 0 && value <= 2000) {
      arguments.rate = value;
    } else if (name == "--seconds" && value > 0 && value <= 120) {
      arguments.seconds = value;
    } else if (name == "--senders" && value > 0 && value <= 256) {
      arguments.senders = value;
    } else {
      return false;
    }
  }
  // With the program name, whole pairs make argc odd. An even count means a last flag without a
  // value, which the loop never looked at.
  return argc % 2 == 1;
}

// Needs its input in ascending order. The index is cut down to a whole number: for 6000 values a
// share of 0.99 gives 5939.01, so element 5939.
double percentile(std::vector<double> sorted, double share) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!parse(argc, argv, arguments)) {
    std::cerr << "usage: service-webhook-load [--rate 1..2000] [--seconds 1..120] "
                 "[--senders 1..256]\n";
    return 2;
  }

  // The process id keeps runs that overlap from sharing a store.
  const fs::path directory =
      fs::temp_directory_path() / ("service-webhook-load-" + std::to_string(getpid()));
  fs::create_directories(directory);
  const fs::path store_file = directory / "store.db";
  const fs::path secrets_file = directory / "secrets.sfile";
  const fs::path key_file = directory / "secrets.key";
  if (!service::db::sqlite::open_file(store_file) || !efs::create_key_file(key_file)) return 3;
  {
    auto secrets =
        efs::EncryptedFileStore::create(secrets_file, efs::KeySource::key_file(key_file));
    if (!secrets || !secrets->set("encfile:shopify/client_secret", kSecret)) return 3;
  }

  // The child's stderr comes back through this pipe, as the port it listens on is known only from
  // what it prints there.
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return 3;
  const pid_t child = fork();
  if (child == 0) {
    dup2(err_pipe[1], STDERR_FILENO);
    close(err_pipe[0]);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    execl(SERVICE_SYNC_PATH, SERVICE_SYNC_PATH, "shopify", "serve", store_file.c_str(), "--shop",
          "load", "--listen", "127.0.0.1:0", "--secrets", secrets_file.c_str(), "--key-file",
          key_file.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. The pipe then closes without a listening line, so the parent
    // finds port still 0 and returns 3.
    _exit(127);
  }
  // The parent must give up its own write end, or reading would never reach end of file and
  // relay.join() would hang after the child has gone.
  close(err_pipe[1]);
  FILE* child_err = fdopen(err_pipe[0], "r");
  int port = 0;
  char line[512];
  while (port == 0 && std::fgets(line, sizeof line, child_err) != nullptr) {
    const std::string text = line;
    if (const auto at = text.find("listening on 127.0.0.1:"); at != std::string::npos) {
      // 23 is the length of the text searched for, so atoi starts at the first digit of the port.
      port = std::atoi(text.c_str() + at + 23);
    }
  }
  if (port == 0) {
    std::cerr << "the listener did not start\n";
    return 3;
  }
  // The child's later lines (refusals, warnings) pass through.
  std::thread relay([child_err] {
    char relayed[512];
    while (std::fgets(relayed, sizeof relayed, child_err) != nullptr) std::cerr << relayed;
  });

  const std::uint64_t total =
      static_cast<std::uint64_t>(arguments.rate) * static_cast<std::uint64_t>(arguments.seconds);
  // Built and signed before the clock starts, so this work does not delay any delivery.
  std::vector<std::string> bodies(total);
  std::vector<std::string> signatures(total);
  for (std::uint64_t i = 0; i < total; ++i) {
    bodies[i] = order_body(5'000'000 + i);
    signatures[i] = sign(bodies[i]);
  }

  // Sized in advance and written without a lock: next hands each index to one sender, so no two
  // threads touch the same element.
  std::vector<double> latencies_ms(total, -1);
  std::vector<int> statuses(total, 0);
  std::atomic<std::uint64_t> next{0};
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  // Multiplies before dividing, so rounding does not add up: at 300 per second delivery 1 is due
  // after 3333 microseconds and delivery 3 after exactly 10000.
  const auto due = [&](std::uint64_t i) {
    return start +
           std::chrono::microseconds(i * 1'000'000 / static_cast<std::uint64_t>(arguments.rate));
  };
  {
    // The jthreads join at the end of this block, so every result is in place before the totals
    // are taken.
    std::vector<std::jthread> senders;
    for (int s = 0; s < arguments.senders; ++s) {
      senders.emplace_back([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        client.set_connection_timeout(5, 0);
        client.set_read_timeout(10, 0);
        for (std::uint64_t i = next++; i < total; i = next++) {
          // Returns at once when the due time has passed. With 32 senders at 200 per second that
          // happens once answers take longer than about 160 ms, and the wait then counts in the
          // latency.
          std::this_thread::sleep_until(due(i));
          const httplib::Headers headers{
              {"X-Shopify-Topic", "orders/updated"},
              {"X-Shopify-Hmac-Sha256", signatures[i]},
              {"X-Shopify-Shop-Domain", "load.myshopify.com"},
              {"X-Shopify-API-Version", "2026-10"},
              {"X-Shopify-Webhook-Id", "wh-" + std::to_string(i)},
              {"X-Shopify-Event-Id", "ev-" + std::to_string(i)},
          };
          const auto result =
              client.Post("/webhooks/shopify", headers, bodies[i], "application/json");
          // A request that got no response, such as one that timed out, is recorded as 0 and so
          // counts as not answered 200.
          statuses[i] = result ? result->status : 0;
          latencies_ms[i] =
              std::chrono::duration<double, std::milli>(Clock::now() - due(i)).count();
        }
      });
    }
  }
  const double sent_over_s = std::chrono::duration<double>(Clock::now() - start).count();

  // The order matters: the child's exit closes the pipe, which ends the relay, and only then may
  // child_err be closed.
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  relay.join();
  std::fclose(child_err);
  // Death by a signal is shown as a shell would, so SIGKILL gives 137.
  const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  std::uint64_t answered_ok = 0;
  for (const int code : statuses) answered_ok += code == 200 ? 1 : 0;
  std::uint64_t cards = 0;
  {
    // Opened only after the child has exited. A store that cannot be opened or read leaves cards
    // at 0, so every answered delivery counts as lost.
    auto store = service::db::sqlite::open_file(store_file, {.create_if_missing = false});
    if (store) {
      if (auto read = store->read_all_cards()) cards = read->size();
    }
  }
  std::vector<double> sorted = latencies_ms;
  std::ranges::sort(sorted);

  std::cout << "deliveries " << total << " at " << arguments.rate << "/s over " << sent_over_s
            << " s, " << arguments.senders << " senders\n"
            << "answered 200: " << answered_ok << ", other or none: " << (total - answered_ok)
            << "\ncards in the store after SIGTERM: " << cards
            << " (lost: " << (answered_ok > cards ? answered_ok - cards : 0) << ")\n"
            << "answer time ms: p50 " << percentile(sorted, 0.50) << ", p99 "
            << percentile(sorted, 0.99) << ", p99.9 " << percentile(sorted, 0.999) << ", max "
            << (sorted.empty() ? 0 : sorted.back()) << "\n"
            << "service-sync exit status: " << exit_status << '\n';
  // The error_code overload does not throw, so a failed clean-up cannot change the result.
  std::error_code ignored;
  fs::remove_all(directory, ignored);
  // Stricter than the lost count: a card for a delivery not answered 200 does not make up for the
  // missing answer, and the child must also have exited with 0.
  const bool sound = answered_ok == total && cards == total && exit_status == 0;
  return sound ? 0 : 1;
}
