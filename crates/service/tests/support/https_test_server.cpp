/*
 * Gives tests a TLS server on a free loopback port and a relay that can cut connections to it. The
 * certificates are made with the openssl command at first use, shared by every server in the
 * process and deleted when it exits. A server must be started before its port is known, and that
 * port is what a ResettingRelay takes as its target. The relay passes encrypted bytes along
 * unread, each connection on a thread of its own.
 */
#include "https_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace service::test {
namespace {

namespace fs = std::filesystem;

// Runs through the shell with the output discarded, so the exception can name just the command.
// Paths must go through quoted(), which holds for paths without a single quote.
void run_openssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("the test certificates could not be made: " + command);
  }
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// A CA and a certificate signed by it, in `folder`.
void make_ca(const fs::path& key, const fs::path& certificate, const std::string& name) {
  // No passphrase (-nodes), so openssl does not stop to ask for one in the middle of a test run.
  run_openssl(
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
      name + "' -keyout " + quoted(key) + " -out " + quoted(certificate));
}

// Makes two CAs but signs the server's certificate with the first. A client that trusts only
// other_ca_file must therefore refuse the server.
TestCertificates make_certificates() {
  std::string pattern = (fs::temp_directory_path() / "service-test-tls-XXXXXX").string();
  // Replaces the X's in the string itself, so the folder's path can be read from `pattern` only
  // after this call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  const fs::path folder = pattern;
  TestCertificates made{.folder = folder,
                        .ca_file = folder / "ca.pem",
                        .other_ca_file = folder / "other-ca.pem",
                        .certificate_file = folder / "server.pem",
                        .key_file = folder / "server.key"};
  make_ca(folder / "ca.key", made.ca_file, "service test CA");
  make_ca(folder / "other-ca.key", made.other_ca_file, "service other test CA");
  {
    std::ofstream extensions(folder / "server.ext");
    extensions << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n";
  }
  run_openssl(
      "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' "
      "-keyout " +
      quoted(made.key_file) + " -out " + quoted(folder / "server.csr"));
  run_openssl("x509 -req -days 2 -in " + quoted(folder / "server.csr") + " -CA " +
              quoted(made.ca_file) + " -CAkey " + quoted(folder / "ca.key") +
              " -CAcreateserial -extfile " + quoted(folder / "server.ext") + " -out " +
              quoted(made.certificate_file));
  return made;
}

// Lives as a static in test_certificates(), so the folder goes at process exit. The error code
// keeps a failed removal from throwing out of the destructor.
struct CertificatesHolder {
  TestCertificates certificates = make_certificates();
  ~CertificatesHolder() {
    std::error_code ignored;
    fs::remove_all(certificates.folder, ignored);
  }
};

}  // namespace

const TestCertificates& test_certificates() {
  static const CertificatesHolder holder;
  return holder.certificates;
}

HttpsTestServer::HttpsTestServer()
    : server_(std::make_unique<httplib::SSLServer>(test_certificates().certificate_file.c_str(),
                                                   test_certificates().key_file.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("the test server's TLS setup failed");
}

HttpsTestServer::~HttpsTestServer() {
  stop();
}

// Binds before the thread starts, so port_ is set for base_url() on return. The wait until the
// server runs lets a client connect, or stop() be called, right away.
void HttpsTestServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test server could not bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Does nothing when the server was not started or has already been stopped, so the destructor can
// call it in either case.
void HttpsTestServer::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string HttpsTestServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

const std::filesystem::path& HttpsTestServer::ca_file() const noexcept {
  return test_certificates().ca_file;
}

// The plain fields are set before the acceptor thread starts and only read after that. The atomics
// are what the threads change while running, and `mutex` guards `pumps`.
struct ResettingRelay::State {
  int listener = -1;
  int target_port = 0;
  int broken_connections = 0;
  std::uint64_t bytes_before_reset = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> pumps;

  // Owns `client` and closes it on every path. The end of either side ends both directions.
  void pump(int client, bool broken) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(target_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      return;
    }
    std::uint64_t answered = 0;
    char buffer[16384];
    bool open = true;
    while (open && !stopping.load()) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // Wakes at least every 50 ms so that an idle connection notices `stopping` and the
      // destructor's join can finish.
      if (::poll(fds, 2, 50) < 0) break;
      for (int side = 0; side < 2 && open; ++side) {
        if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int from = side == 0 ? client : server;
        const int to = side == 0 ? server : client;
        std::size_t room = sizeof buffer;
        if (side == 1 && broken) {
          // Reads no further than the cut: with bytes_before_reset 20000, full reads of 16384
          // leave 3616 for the next. `answered` thus cannot pass the limit and the subtraction
          // cannot wrap. The bytes counted are TLS bytes, handshake included, not those of the
          // HTTP body.
          room = static_cast<std::size_t>(
              std::min<std::uint64_t>(room, bytes_before_reset - answered));
        }
        const ssize_t got = room == 0 ? 0 : ::recv(from, buffer, room, 0);
        if (got <= 0 && room != 0) {
          open = false;
          break;
        }
        if (got > 0 && ::send(to, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
          open = false;
          break;
        }
        if (side == 1) answered += static_cast<std::uint64_t>(got);
        if (broken && answered >= bytes_before_reset) {
          // A linger time of zero makes close() send a reset instead of an orderly end, so the
          // client sees a broken connection and not a short but finished answer.
          const linger reset{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          open = false;
        }
      }
    }
    ::close(server);
    ::close(client);
  }
};

ResettingRelay::ResettingRelay(int target_port, int broken_connections,
                               std::uint64_t bytes_before_reset)
    : state_(std::make_unique<State>()) {
  state_->target_port = target_port;
  state_->broken_connections = broken_connections;
  state_->bytes_before_reset = bytes_before_reset;
  state_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system choose a free port, which getsockname() reads back below.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (state_->listener < 0 ||
      ::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listener, 16) != 0 ||
      ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the relay could not listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  State* state = state_.get();
  state_->acceptor = std::thread([state] {
    while (!state->stopping.load()) {
      pollfd fd{state->listener, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      const int client = ::accept(state->listener, nullptr, nullptr);
      if (client < 0) continue;
      const int index = state->accepted.fetch_add(1);
      const std::scoped_lock lock(state->mutex);
      // The first connections are the broken ones: with broken_connections 2, indexes 0 and 1 are
      // cut and the third passes whole, as a client's retry would need.
      state->pumps.emplace_back(
          [state, client, index] { state->pump(client, index < state->broken_connections); });
    }
  });
}

// The acceptor is joined first, so no pump can be added while the list is walked without the lock.
// The listener is closed last, when no thread polls it any more.
ResettingRelay::~ResettingRelay() {
  state_->stopping = true;
  state_->acceptor.join();
  for (std::thread& pump : state_->pumps) pump.join();
  ::close(state_->listener);
}

std::string ResettingRelay::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

int ResettingRelay::connections() const noexcept {
  return state_->accepted.load();
}

}  // namespace service::test
