// `service-sync shopify serve` as the built program, on a loopback port, with its client secret
// from a secrets file: deliveries answered and applied, and SIGTERM while requests are in
// flight, which must still be answered and applied before the program exits 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fake_shop.hpp"
#include "https_test_server.hpp"
#include "service/db/sqlite.hpp"
#include "service/security/encrypted_file_store.hpp"
#include "service/sync/shopify_admin.hpp"
#include "shopify_signing.hpp"
#include "sqlite_test_support.hpp"

#ifndef SERVICE_SYNC_PATH
#error "SERVICE_SYNC_PATH must name the built service-sync"
#endif

namespace {

namespace sq = service::db::sqlite;
namespace efs = service::security::encrypted_file_store;
namespace admin = service::sync::shopify_admin;
using sq::testing::TempDirectory;

// Runs the program as a child process and talks to it over plain sockets, so that signals, exit
// status and the printed summary are tested as an operator meets them. The fixture prepares the
// store, key and secrets; start() forks the program and reads its standard error until it names
// its port, and wait_for_exit() reaps it and collects the remaining output. Between the two a test
// posts signed requests or lets the program fetch, and then sends SIGTERM. The summary text is
// complete only after wait_for_exit(), while cards() can be read through its own connection at any
// time.
constexpr std::string_view kSecret = "shpss_process_test_secret";

// The default is the secret SetUp stores. Another secret gives a well-formed signature that the
// server must still refuse.
std::string sign(std::string_view body, std::string_view secret = kSecret) {
  return service::test_signing::shopify_signature(body, secret);
}

std::string order_body(int order, std::string_view email) {
  const std::string id = std::to_string(order);
  return R"({"id":)" + id + R"(,"admin_graphql_api_id":"gid:\/\/shopify\/Order\/)" + id +
         R"(","email":")" + std::string(email) +
         R"(","updated_at":"2026-12-01T10:00:00-05:00","line_items":[{"id":1,)"
         R"("product_id":632910392,"title":"Headset","quantity":1}]})";
}

// A whole request as Shopify sends it, signed with `signature`.
std::string request_text(const std::string& body, const std::string& event_id,
                         const std::string& signature) {
  // `Connection: close` makes the server hang up after its answer, which is how read_all finds the
  // end. Both ids come from event_id, so sending the same one again is a repeated delivery.
  return "POST /webhooks/shopify HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/json\r\nX-Shopify-Topic: orders/updated\r\n"
         "X-Shopify-Hmac-Sha256: " +
         signature +
         "\r\nX-Shopify-Shop-Domain: example.myshopify.com\r\n"
         "X-Shopify-API-Version: 2026-10\r\nX-Shopify-Webhook-Id: wh-" +
         event_id + "\r\nX-Shopify-Event-Id: " + event_id +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Gives a connected socket that the caller must close, or -1 when the connection fails, which one
// test waits for. Failing to create a socket at all throws instead.
int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take fewer bytes than it was offered.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test program.
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Everything until the other end closes: a socket's response, or a pipe's output.
std::string read_all(int fd) {
  // Takes over the descriptor and closes it at the end, so the caller must not use it again.
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // Zero is the end of the stream and a negative value an error; both return what has arrived so
    // far.
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

// The status code of a response, or 0 when the server answered nothing.
int post(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  send_all(fd, request);
  const std::string response = read_all(fd);
  // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 200 OK" the three from index 9 are the code.
  return response.starts_with("HTTP/1.1 ") ? std::stoi(response.substr(9, 3)) : 0;
}

class ServeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the store file; the temporary closes it again right away, before the program opens
    // it.
    ASSERT_TRUE(sq::open_file(directory_ / "store.db").has_value());
    ASSERT_TRUE(efs::create_key_file(directory_ / "secrets.key").has_value());
    auto secrets = efs::EncryptedFileStore::create(
        directory_ / "secrets.sfile", efs::KeySource::key_file(directory_ / "secrets.key"));
    ASSERT_TRUE(secrets.has_value());
    ASSERT_TRUE(secrets->set("encfile:shopify/client_secret", kSecret).has_value());
  }

  // Adds a secret to the file SetUp made. Call it before start(), so that the program finds the
  // value, and check for failures there: an ASSERT here returns only from this method.
  void keep_secret(std::string_view ref, std::string_view value) {
    auto secrets = efs::EncryptedFileStore::open(
        directory_ / "secrets.sfile", efs::KeySource::key_file(directory_ / "secrets.key"));
    ASSERT_TRUE(secrets.has_value());
    ASSERT_TRUE(secrets->set(ref, value).has_value());
  }

  void TearDown() override {
    // Still set when a test ended early, and then the server must not outlive it. The check is
    // essential, because kill with a pid of -1 signals every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the program on a free port, with `extra` arguments; returns the port it reports.
  int start(const std::vector<std::string>& extra = {}) {
    int err_pipe[2];
    int out_pipe[2];
    // Two pipes, because the port is read from standard error while the summary is expected on
    // standard output.
    if (pipe(err_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe");
    const std::string store = (directory_ / "store.db").string();
    const std::string secrets = (directory_ / "secrets.sfile").string();
    const std::string key = (directory_ / "secrets.key").string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err_pipe[1], STDERR_FILENO);
      dup2(out_pipe[1], STDOUT_FILENO);
      close(err_pipe[0]);
      close(out_pipe[0]);
      // No session bus: the system store is unavailable and the secrets file answers.
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      std::vector<std::string> args{SERVICE_SYNC_PATH, "shopify", "serve",      store,
                                    "--shop",          "example", "--listen",   "127.0.0.1:0",
                                    "--secrets",       secrets,   "--key-file", key};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(SERVICE_SYNC_PATH, argv.data());
      // Reached only if execv failed. _exit leaves the exit handlers and buffers copied from the
      // test process alone, and 127 is the shell's code for a command that could not be run.
      _exit(127);
    }
    // The child must hold the last write ends: with these copies open, reading to the end of its
    // output would never finish.
    close(err_pipe[1]);
    close(out_pipe[1]);
    // The stream now owns the descriptor, and fclose in wait_for_exit() closes both.
    err_ = fdopen(err_pipe[0], "r");
    out_fd_ = out_pipe[0];
    char line[512];
    while (std::fgets(line, sizeof line, err_) != nullptr) {
      const std::string text = line;
      stderr_text_ += text;
      const auto at = text.find("listening on 127.0.0.1:");
      // The searched text is 23 characters long, so the port starts right after it, and stoi stops
      // at the first character that is no digit.
      if (at != std::string::npos) return std::stoi(text.substr(at + 23));
    }
    // Standard error ended without the line, so the program closed it or exited; what it said goes
    // into the message.
    throw std::runtime_error("the program did not start listening: " + stderr_text_);
  }

  // Waits for the program's end; its exit status, or 128 + the signal that ended it.
  int wait_for_exit() {
    int status = 0;
    // A signal may interrupt the wait without the child having ended, so EINTR just waits again.
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) throw std::runtime_error("waitpid");
    }
    // Tells TearDown that the child is reaped; the system may by now have given its pid to another
    // process.
    pid_ = -1;
    char line[512];
    while (std::fgets(line, sizeof line, err_) != nullptr) stderr_text_ += line;
    std::fclose(err_);
    stdout_text_ = read_all(out_fd_);
    // A SIGTERM that the program did not handle would show up here as 128 + 15 = 143 instead of 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<sq::CardRow> cards() {
    // Opened anew on each call, so a test can poll while the program is still writing. A missing
    // file is an error here, not a new empty store.
    auto store = sq::open_file(directory_ / "store.db", {.create_if_missing = false});
    if (!store) throw std::runtime_error(store.error().message());
    return store->read_all_cards().value();
  }

  TempDirectory directory_;
  // Above 0 from start() until the child is reaped.
  pid_t pid_ = -1;
  FILE* err_ = nullptr;
  int out_fd_ = -1;
  // Grows line by line in start() and wait_for_exit(), and is shown when a test fails.
  std::string stderr_text_;
  std::string stdout_text_;
};

TEST_F(ServeProgram, AnswersAndAppliesDeliveriesUntilSigterm) {
  const int port = start();
  const std::string body = order_body(1001, "a@x.io");
  EXPECT_EQ(post(port, request_text(body, "e1", sign(body))), 200);
  EXPECT_EQ(post(port, request_text(body, "e1", sign(body))), 200);  // a repeat, dropped
  EXPECT_EQ(post(port, request_text(body, "e2", sign(body, "shpss_forger"))), 401);
  EXPECT_EQ(post(port, request_text(body, "e3", "")), 401);
  // Signed, so kept and answered; what it holds is no order, so no card comes of it.
  EXPECT_EQ(post(port, request_text("not json", "e4", sign("not json"))), 200);

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(), 0) << stderr_text_;
  // The five posts add up: e1 and e4 recorded, the second e1 a duplicate, e2 and e3 refused. The
  // refusal among the cards is another matter: it is e4, whose signed body was recorded but holds
  // no order.
  EXPECT_EQ(stdout_text_,
            "webhooks: 5 received, 2 recorded, 1 duplicate, 2 refused; cards: 1 added, 0 updated, "
            "0 unchanged, 0 stale payloads skipped, 1 refused, 0 deferred; no reconciliation\n");
  const auto kept = cards();
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept[0].card_id, "gid://shopify/Order/1001");
  EXPECT_EQ(kept[0].email, "a@x.io");
}

TEST_F(ServeProgram, JsonSummaryCountsWhatWasHeardAndApplied) {
  const int port = start({"--json"});
  const std::string body = order_body(3001, "j@x.io");
  ASSERT_EQ(post(port, request_text(body, "j1", sign(body))), 200);
  ASSERT_EQ(post(port, request_text(body, "j1", sign(body))), 200);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_EQ(wait_for_exit(), 0) << stderr_text_;
  const auto document = nlohmann::json::parse(stdout_text_);
  EXPECT_EQ(document["format"], 1);
  EXPECT_EQ(document["shop"], "example.myshopify.com");
  // The program was told port 0, so the summary has to name the port it really got.
  EXPECT_EQ(document["listen"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(document["webhooks"]["received"], 2);
  EXPECT_EQ(document["webhooks"]["recorded"], 1);
  EXPECT_EQ(document["webhooks"]["duplicates"], 1);
  EXPECT_EQ(document["cards"]["added"], 1);
  // No --reconcile-every was given, so there is nothing to report.
  EXPECT_TRUE(document["reconciliation"].is_null());
}

TEST_F(ServeProgram, SigtermAnswersTheRequestsInFlightAndTakesNoNewOnes) {
  const int port = start();
  constexpr int kInFlight = 4;
  std::vector<int> sockets;
  std::vector<std::string> rests;
  for (int i = 0; i < kInFlight; ++i) {
    const std::string body = order_body(2000 + i, "in-flight@x.io");
    const std::string request = request_text(body, "f" + std::to_string(i), sign(body));
    // Headers and half the body now, the rest after the signal: the server is reading each of
    // these requests when SIGTERM arrives.
    const std::size_t half = request.size() - body.size() / 2;
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_all(fd, std::string_view(request).substr(0, half));
    sockets.push_back(fd);
    rests.push_back(request.substr(half));
  }
  // Let the server's threads take up the connections: a connection still waiting in the accept
  // queue when the listener stops is not one it holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  // A new connection is no longer taken once the listener has stopped.
  bool refused = false;
  // The listener stops a little after the signal, so early attempts may still connect. A hundred
  // tries 20 ms apart allow about 2 seconds.
  for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
    const int fd = connect_to(port);
    if (fd < 0) {
      refused = true;
    } else {
      // A probe that got through sends nothing and is closed at once, so that it does not keep the
      // server waiting for a request.
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(refused);
  for (int i = 0; i < kInFlight; ++i) {
    // The rest goes out after the refusal was seen, which shows that accepted requests outlive the
    // listener.
    send_all(sockets[static_cast<std::size_t>(i)], rests[static_cast<std::size_t>(i)]);
    const std::string response = read_all(sockets[static_cast<std::size_t>(i)]);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << i << ": " << response;
  }
  EXPECT_EQ(wait_for_exit(), 0) << stderr_text_;
  EXPECT_NE(stdout_text_.find(std::to_string(kInFlight) + " recorded"), std::string::npos)
      << stdout_text_;
  // Everything answered 200 reached the cards before the program ended.
  EXPECT_EQ(cards().size(), static_cast<std::size_t>(kInFlight));
}

TEST_F(ServeProgram, ReconcilesWhatWebhooksMissedFromTheShopAtStart) {
  service::test::HttpsTestServer server;
  service::test::FakeShop shop(server);
  shop.set_orders(service::test::make_orders(20));
  server.start();
  {
    // The block closes this connection before the program starts.
    auto store = sq::open_file(directory_ / "store.db", {.create_if_missing = false});
    ASSERT_TRUE(store.has_value());
    // A full pull ran before: the listener's fetches are incremental.
    ASSERT_TRUE(
        store->write_sync_state(admin::mark_key("example.myshopify.com"), "2026-01-01T00:00:00Z"));
  }
  // The fetch from the shop needs an access token besides the client secret, and it must be in the
  // file before start().
  keep_secret("encfile:shopify/token", "shpat_static");
  start({"--api-base", server.base_url(), "--ca-file", server.ca_file().string(),
         "--reconcile-every", "60"});
  // Polls the store for at most 300 times 100 ms, about 30 seconds, and goes on as soon as all 20
  // orders are there.
  for (int attempt = 0; attempt < 300 && cards().size() < 20; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(cards().size(), 20U);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(), 0) << stderr_text_;
  EXPECT_NE(stdout_text_.find("reconciliation: 1 fetch, 20 orders read"), std::string::npos)
      << stdout_text_;
  EXPECT_EQ(shop.counts().downloads_with_token, 0);
}

TEST_F(ServeProgram, RefusesAPublicAddress) {
  // Forks by hand because start() waits for the listening line and throws when it does not come,
  // which is the expected outcome here.
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    const std::string store = (directory_ / "store.db").string();
    // execl takes a variable argument list, where a bare nullptr is not converted, so the end mark
    // is cast to char*.
    execl(SERVICE_SYNC_PATH, SERVICE_SYNC_PATH, "shopify", "serve", store.c_str(), "--shop",
          "example", "--listen", "0.0.0.0:8080", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  // Already reaped, so TearDown must leave it alone.
  pid_ = -1;
  ASSERT_TRUE(WIFEXITED(status));
  // 2 is the program's own refusal; a failed execl would have given 127.
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
