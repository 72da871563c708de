// A loopback HTTPS server for tests of the network code: cpp-httplib's SSL server on 127.0.0.1,
// on a free port, with a certificate made at test time by the openssl command and signed by a
// test CA whose file the client under test is given.
//
//   service::test::HttpsTestServer server;
//   server.routes().Post("/admin/api/2026-10/graphql.json", [](const auto& request, auto& answer) {
//     answer.set_content(R"({"data":{}})", "application/json");
//   });
//   server.start();
//   http::Client client({.ca_file = server.ca_file()});
//   client.send({.method = "POST", .url = server.base_url() + "/admin/api/2026-10/graphql.json"});
//
// Handlers run on the server's threads: what they share with the test needs a lock or atomics.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace service::test {

// Certificates made once per process in a private temporary folder: a test CA, a server
// certificate for 127.0.0.1 and localhost signed by it, and a second CA that signed nothing the
// server uses (for a client that must refuse the server).
struct TestCertificates {
  std::filesystem::path folder;
  std::filesystem::path ca_file;
  std::filesystem::path other_ca_file;
  std::filesystem::path certificate_file;
  std::filesystem::path key_file;
};

// The process's certificates, made at the first call; a test that cannot have them fails there.
[[nodiscard]] const TestCertificates& test_certificates();

class HttpsTestServer {
 public:
  HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;
  ~HttpsTestServer();

  // Where handlers are added, before start().
  [[nodiscard]] httplib::Server& routes() noexcept { return *server_; }

  // Binds 127.0.0.1 on a free port and serves on a thread of its own until stop().
  void start();
  void stop();

  [[nodiscard]] int port() const noexcept { return port_; }
  // "https://127.0.0.1:PORT"
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] const std::filesystem::path& ca_file() const noexcept;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// A TCP relay in front of a server that breaks connections on purpose: the first
// `broken_connections` connections it accepts are reset (RST) once `bytes_before_reset` bytes of
// the server's answer have passed; later ones are relayed whole. Shows a client a connection
// reset in the middle of a transfer.
class ResettingRelay {
 public:
  ResettingRelay(int target_port, int broken_connections, std::uint64_t bytes_before_reset);
  ResettingRelay(const ResettingRelay&) = delete;
  ResettingRelay& operator=(const ResettingRelay&) = delete;
  ~ResettingRelay();

  [[nodiscard]] int port() const noexcept { return port_; }
  // "https://127.0.0.1:PORT": the certificate is the server's, which names 127.0.0.1.
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] int connections() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
};

}  // namespace service::test
