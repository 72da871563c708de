// The HTTP client on libcurl's easy interface. Certificates are verified on every request
// (libcurl's defaults, set again here so that no later change of default can loosen them).
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "net/shown_url.hpp"
#include "service/net/http.hpp"

namespace service::net::http {
namespace {

// Clients may be constructed on several threads, so call_once makes the process-wide set-up run a
// single time, with later callers waiting until it is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// Two of these codes are caused by this file's own callbacks: CURLE_ABORTED_BY_CALLBACK when
// on_progress returns 1, and CURLE_WRITE_ERROR when on_body returns less than it was given. Codes
// not listed count as a failed transfer.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT: return ErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED: return ErrorKind::Tls;
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Cancelled;
    case CURLE_WRITE_ERROR: return ErrorKind::SinkRefused;
    default: return ErrorKind::Transfer;
  }
}

// State of one request, shared between send and the libcurl callbacks through their user pointer.
// It lives in send's frame, so the pointers it holds need to last only as long as that call.
struct Transfer {
  const BodySink* sink = nullptr;
  CURL* handle = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  Response response{};
  std::optional<bool> to_sink{};  // decided at the first piece of the body
  bool sink_refused = false;
};

// libcurl calls this once per header line. Every path returns the full size, because any other
// number makes libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A new status line starts the headers of another answer (after a 100 Continue).
  if (line.starts_with("HTTP/")) {
    transfer.response.headers.clear();
    return size * count;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The blank line that ends the headers has no colon and is skipped. Splitting at the first colon
  // keeps later ones in the value: "X-Time: 10:30" becomes X-Time and 10:30. Repeated names stay
  // as separate entries, in order.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  transfer.response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return size * count;
}

// Receives the body in pieces of any size and must return the full count for the transfer to go
// on.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!transfer.to_sink) {
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    // Only a 2xx answer is streamed to the sink. The body of a 404, for example, is collected in
    // the response, so the receiver does not mistake an error text for content.
    transfer.to_sink = transfer.sink != nullptr && *transfer.sink && status >= 200 && status < 300;
  }
  if (*transfer.to_sink) {
    if (!(*transfer.sink)(std::string_view(data, bytes))) {
      transfer.sink_refused = true;
      // Returning 0 makes libcurl stop with a write error; the flag set above tells send that the
      // sink was the cause.
      return 0;
    }
    return bytes;
  }
  std::string& body = transfer.response.body;
  // The inner min keeps the unsigned subtraction from wrapping. If the limit were 100 with 90
  // bytes held, a piece of 30 would add 10 and the next one 0. The surplus is still reported as
  // taken, so the transfer ends normally with its status.
  if (transfer.sink != nullptr && *transfer.sink) {
    // An error answer's body is only for the error text.
    body.append(data, std::min(bytes, kMaxErrorBody - std::min(kMaxErrorBody, body.size())));
  } else {
    body.append(data, bytes);
  }
  return bytes;
}

// A nonzero return makes libcurl abort, which is how a cancel set from another thread stops a
// running transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<Transfer*>(user);
  return transfer.cancel != nullptr && transfer.cancel->load() ? 1 : 0;
}

// Prefers the text libcurl wrote to the error buffer, which is more specific, and falls back to
// the code's general message when the buffer is empty. A timeout ends in "(curl 28)".
std::string describe(CURLcode code, const char* detail) {
  std::string text = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text + " (curl " + std::to_string(static_cast<int>(code)) + ")";
}

}  // namespace

// The handle is kept between requests so that libcurl can reuse open connections. An easy handle
// must not be used by two threads at once, so neither may one client's send.
struct Client::Impl {
  ClientOptions options;
  std::unique_ptr<CURL, EasyDeleter> handle;
};

// The global set-up has to come before curl_easy_init. A failed init leaves a null handle, which
// send reports as an error.
Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->handle.reset(curl_easy_init());
}

// Defaulted here rather than in the class because unique_ptr needs the complete Impl to destroy
// it. A moved-from client has no Impl, so it must be assigned to before options or send is called.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const ClientOptions& Client::options() const noexcept {
  return impl_->options;
}

// An error means that no complete answer arrived. An HTTP error status is a normal Response, so
// callers must check status themselves.
Outcome Client::send(const Request& request, const BodySink& sink) {
  const ClientOptions& options = impl_->options;
  const std::string where = request.method + " " + detail::shown_url(request.url);
  const auto fail = [&](ErrorKind kind, std::string text, int code = 0) {
    return std::unexpected(Error{kind, where + ": " + std::move(text), code});
  };
  if (!request.url.starts_with("https://")) {
    return fail(ErrorKind::InvalidRequest, "only https:// URLs are fetched");
  }
  if (options.cancel != nullptr && options.cancel->load()) {
    return fail(ErrorKind::Cancelled, "cancelled");
  }
  CURL* handle = impl_->handle.get();
  if (handle == nullptr) return fail(ErrorKind::InvalidRequest, "libcurl could not start");

  // Clears the options of the previous request, such as its method and body pointer, while keeping
  // live connections and the DNS cache.
  curl_easy_reset(handle);
  Transfer transfer{.sink = &sink, .handle = handle, .cancel = options.cancel};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const Header& header : request.headers) {
    // "Name;" is libcurl's notation for a header sent with no value; "Name:" would instead remove
    // the header.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    // On failure the append returns null and leaves the old list intact, still owned by headers.
    // Ownership is released only after success, since the returned head then stands for the same
    // list and would otherwise be freed twice.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return fail(ErrorKind::InvalidRequest, "out of memory");
    static_cast<void>(headers.release());
    headers.reset(grown);
  }
  // No "Expect: 100-continue" round trip before a body.
  if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:"); grown != nullptr) {
    static_cast<void>(headers.release());
    headers.reset(grown);
  }

  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect is handed back as the answer with its 3xx status, so the request's headers are not
  // sent on to another address.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_file = options.ca_file.string();
  if (!ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
  // Keeps libcurl from using signals for its timeouts, which is not workable in a program with
  // several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  // A transfer below one byte per second for this long is given up; zero leaves the check off.
  // libcurl counts whole seconds here, so the time is rounded up: 1500 ms becomes 2 s and 200 ms
  // becomes 1 s, not 0, which would disable it.
  if (options.stall_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(
        handle, CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::max<std::int64_t>(
            1, std::chrono::ceil<std::chrono::seconds>(options.stall_timeout).count())));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // A POST sets the fields even with an empty body, since they are what makes libcurl send a
    // POST. The body is not copied, so request must stay unchanged until the transfer ends.
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // libcurl leaves the progress callback uncalled by default; without this line a cancel would go
  // unnoticed during the transfer.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = curl_easy_perform(handle);
  // The handle keeps pointers into this frame until it is set up again.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  if (code != CURLE_OK) {
    ErrorKind kind = kind_of(code);
    if (transfer.sink_refused) kind = ErrorKind::SinkRefused;
    if (code == CURLE_ABORTED_BY_CALLBACK) return fail(kind, "cancelled", code);
    if (kind == ErrorKind::SinkRefused) {
      return fail(kind, "the body's receiver stopped the transfer", code);
    }
    return fail(kind, describe(code, detail), code);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  return std::move(transfer.response);
}

// The first attempt counts as retry 0. After each attempt retry_delay sees the outcome, and when
// it gives no delay that outcome is returned, success or failure.
Outcome Client::send_with_retry(const Request& request, const RetryPolicy& policy,
                                const Timing& timing, const BodySink& sink,
                                const std::function<void()>& restart) {
  const std::atomic<bool>* cancel = impl_->options.cancel;
  for (int retry = 0;; ++retry) {
    // An earlier attempt may have passed part of a body to the sink, so restart runs before each
    // repeat to let the receiver begin again.
    if (retry > 0 && restart) restart();
    Outcome outcome = send(request, sink);
    const auto delay = retry_delay(policy, retry, outcome, timing.unit_random());
    if (!delay) return outcome;
    timing.sleep(*delay);
    // Checked after the wait so that a cancel made meanwhile ends the loop before restart is
    // called again.
    if (cancel != nullptr && cancel->load()) {
      return std::unexpected(
          Error{ErrorKind::Cancelled,
                request.method + " " + detail::shown_url(request.url) + ": cancelled", 0});
    }
  }
}

}  // namespace service::net::http
