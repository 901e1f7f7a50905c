#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>
#include <utility>
#include <vector>

#include "net/ascii.hpp"
#include "net/system_settings.hpp"

namespace kp::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using ascii::iequals;
using ascii::trim;

constexpr long kMaxRedirects = 10;
// libcurl's receive buffer; larger than its 16 KiB default so big downloads cost fewer chunks.
constexpr long kReceiveBuffer = 64 * 1024;

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

NetErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return NetErrorKind::Timeout;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return NetErrorKind::Closed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return NetErrorKind::Tls;
    case CURLE_FILESIZE_EXCEEDED:
      return NetErrorKind::TooLarge;
    default:
      return NetErrorKind::Other;
  }
}

// The peer reset or aborted the connection: the system's error as libcurl saw it. Windows
// sockets report WSAECONNRESET (10054) and WSAECONNABORTED (10053) instead of the errno values.
bool is_reset(long os_error) {
  return os_error == ECONNRESET || os_error == ECONNABORTED || os_error == EPIPE || os_error == 10053 ||
         os_error == 10054;
}

bool is_https(std::string_view url) { return url.size() >= 8 && iequals(url.substr(0, 8), "https://"); }

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

struct Response::Transfer {
  ClientOptions options;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The header block being read; once `headers_final` is set it is the final response's.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_final = false;
  // Set once a connection is up: from then on silence counts against the stall time-out
  // (before that libcurl's connect time-out governs).
  bool connected = false;
  Clock::time_point last_activity = Clock::now();

  // One chunk at a time: a delivery while `chunk` is waiting to be handed out (chunk_ready) or
  // still viewed by the caller (chunk_out) pauses the transfer until the next call.
  std::string chunk;
  bool chunk_ready = false;
  bool chunk_out = false;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<NetError> failure;  // sticky: once a read failed, it stays failed
  // Set once a hop of this transfer went over https; a later plain-http hop is refused.
  bool secure_hop_seen = false;
  bool downgrade_refused = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  NetError error_from(CURLcode code) const {
    if (downgrade_refused) return NetError{NetErrorKind::Other, "a redirect from https to http was refused"};
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    NetErrorKind kind = kind_of(code);
    // A handshake that the peer reset or aborted is a broken connection, not a refused
    // certificate: worth another attempt like any other reset.
    long os_error = 0;
    if (code == CURLE_SSL_CONNECT_ERROR && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
        is_reset(os_error)) {
      kind = NetErrorKind::Closed;
    }
    return NetError{kind, "curl error " + std::to_string(static_cast<int>(code)) + ": " + text};
  }

  // Called before every request of the transfer, the first and each redirect hop.
  bool allow_hop() {
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return false;
    if (is_https(url)) {
      secure_hop_seen = true;
      return true;
    }
    downgrade_refused = secure_hop_seen;
    return !downgrade_refused;
  }

  std::unexpected<NetError> fail(NetError error) {
    failure = error;
    return std::unexpected(std::move(error));
  }

  void on_header_line(std::string_view line) {
    last_activity = Clock::now();
    if (headers_final) return;  // trailers of a chunked body
    if (line.starts_with("HTTP/")) {
      headers.clear();
      status = 0;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        const auto code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), status);
      }
      return;
    }
    const auto content = trim(line);
    if (content.empty()) {
      // End of a block. 1xx blocks and redirects that libcurl follows are not the final response.
      const bool followed = status >= 300 && status < 400 && has_header("Location");
      headers_final = status >= 200 && !followed;
      if (followed) connected = false;
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().second += ' ';
      headers.back().second += content;  // obsolete line folding
      return;
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return;
    headers.emplace_back(std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
  }

  std::size_t on_body(const char* data, std::size_t size) {
    if (!headers_final) return size;  // the body of an intermediate response is not ours
    last_activity = Clock::now();
    if (chunk_ready || chunk_out) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    chunk.assign(data, size);
    chunk_ready = true;
    return size;
  }

  bool has_header(std::string_view name) const {
    return std::ranges::any_of(headers, [&](const auto& h) { return iequals(h.first, name); });
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        done = true;
        result = message->data.result;
      }
    }
  }

  // Runs the transfer until `ready()` holds or it ends. Waits in curl_multi_poll, which a stop
  // request interrupts through curl_multi_wakeup; silence longer than the stall time-out fails.
  template <typename Ready>
  std::expected<void, NetError> drive(Ready ready, std::stop_token stop) {
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi); });
    last_activity = Clock::now();
    const milliseconds stall = options.stall_timeout;
    for (;;) {
      if (stop.stop_requested()) return fail({NetErrorKind::Stopped, "the transfer was stopped"});
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        return fail({NetErrorKind::Other, curl_multi_strerror(mc)});
      }
      collect_done();
      if (ready() || done) return {};
      milliseconds wait = stall > milliseconds::zero() ? stall : milliseconds(1000);
      if (connected && stall > milliseconds::zero()) {
        const auto idle = std::chrono::duration_cast<milliseconds>(Clock::now() - last_activity);
        if (idle >= stall) {
          return fail({NetErrorKind::Timeout, "no data received for " + std::to_string(stall.count()) + " ms"});
        }
        wait = stall - idle;
      }
      const int wait_ms = static_cast<int>(std::clamp<milliseconds::rep>(wait.count(), 1, INT_MAX));
      if (const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
        return fail({NetErrorKind::Other, curl_multi_strerror(mc)});
      }
    }
  }
};

namespace {

extern "C" std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Response::Transfer*>(user)->on_header_line(std::string_view(data, size * count));
  return size * count;
}

extern "C" std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Response::Transfer*>(user)->on_body(data, size * count);
}

extern "C" int prereq_callback(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Response::Transfer*>(user);
  if (!transfer->allow_hop()) return CURL_PREREQFUNC_ABORT;
  transfer->connected = true;
  transfer->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

CURLcode configure(Response::Transfer& t, const std::string& url) {
  const ClientOptions& o = t.options;
  CURL* e = t.easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // From an https address only https: such a redirect is refused before any connection.
  set(CURLOPT_REDIR_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
  // The system's trust and proxy first, so that a direct request overrides the proxy.
  if (rc == CURLE_OK) rc = apply_system_settings(e, url);
  if (o.direct) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  // HTTP/1.1 only: a paused HTTP/2 stream keeps receiving into libcurl's buffers up to its
  // window, which would defeat handing out one chunk at a time.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) set(CURLOPT_CAINFO, o.ca_file.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.total_timeout > milliseconds::zero()) set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_HEADERFUNCTION, &header_callback);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &write_callback);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_PREREQFUNCTION, &prereq_callback);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
  return rc;
}

}  // namespace

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_ ? transfer_->status : 0; }

std::optional<std::string> Response::header(std::string_view name) const {
  if (!transfer_) return std::nullopt;
  for (const auto& [key, value] : transfer_->headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  if (!transfer_ || transfer_->has_header("Transfer-Encoding")) return std::nullopt;
  std::optional<std::uint64_t> length;
  for (const auto& [key, value] : transfer_->headers) {
    if (!iequals(key, "Content-Length")) continue;
    const auto parsed = parse_decimal(value);
    if (!parsed || (length && *length != *parsed)) return std::nullopt;  // malformed or conflicting
    length = parsed;
  }
  return length;
}

std::optional<std::string> Response::content_type() const { return header("Content-Type"); }

std::expected<std::optional<std::string_view>, NetError> Response::next_chunk(std::stop_token stop) {
  if (!transfer_) return std::unexpected(NetError{NetErrorKind::Other, "the response was moved away"});
  Transfer& t = *transfer_;
  if (t.failure) return std::unexpected(*t.failure);
  t.chunk_out = false;  // the caller's previous view ends here
  if (!t.chunk_ready && t.paused) {
    // Resuming may deliver the held-back data at once, from inside curl_easy_pause.
    t.paused = false;
    if (const CURLcode rc = curl_easy_pause(t.easy, CURLPAUSE_CONT); rc != CURLE_OK) return t.fail(t.error_from(rc));
  }
  if (!t.chunk_ready && !t.done) {
    if (auto driven = t.drive([&t] { return t.chunk_ready; }, stop); !driven) return std::unexpected(driven.error());
  }
  if (t.chunk_ready) {
    t.chunk_ready = false;
    t.chunk_out = true;
    return std::optional<std::string_view>(t.chunk);
  }
  if (t.result != CURLE_OK) return t.fail(t.error_from(t.result));
  return std::optional<std::string_view>();
}

std::expected<Client, NetError> Client::create(ClientOptions options) {
  if (const CURLcode rc = global_init(); rc != CURLE_OK) {
    return std::unexpected(NetError{NetErrorKind::Other, std::string("libcurl initialisation failed: ") + curl_easy_strerror(rc)});
  }
  if (options.connect_timeout < milliseconds::zero() || options.stall_timeout < milliseconds::zero() ||
      options.total_timeout < milliseconds::zero()) {
    return std::unexpected(NetError{NetErrorKind::Other, "negative time-out in the client options"});
  }
  return Client(std::move(options));
}

std::expected<Response, NetError> Client::get(const std::string& url, std::stop_token stop) {
  auto t = std::make_unique<Response::Transfer>();
  t->options = options_;
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr) {
    return std::unexpected(NetError{NetErrorKind::Other, "libcurl could not create a transfer"});
  }
  if (const CURLcode rc = configure(*t, url); rc != CURLE_OK) return std::unexpected(t->error_from(rc));
  if (const CURLMcode mc = curl_multi_add_handle(t->multi, t->easy); mc != CURLM_OK) {
    return std::unexpected(NetError{NetErrorKind::Other, curl_multi_strerror(mc)});
  }
  t->added = true;

  if (auto driven = t->drive([&t] { return t->headers_final; }, stop); !driven) return std::unexpected(driven.error());
  if (!t->headers_final) {
    if (t->result != CURLE_OK) return std::unexpected(t->error_from(t->result));
    return std::unexpected(NetError{NetErrorKind::Closed, "the connection ended before a complete response"});
  }
  return Response(std::move(t));
}

}  // namespace kp::net
