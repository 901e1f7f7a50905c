// The libcurl backend: one multi handle per transfer, driven on the caller's thread.
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>

#include "net/ascii.hpp"
#include "net/curl_settings_posix.hpp"
#include "net/transfer.hpp"

namespace kp::net {
namespace {

using std::chrono::milliseconds;
using ascii::iequals;

// libcurl's receive buffer; larger than its 16 KiB default so big downloads cost fewer chunks.
constexpr long kReceiveBuffer = 64 * 1024;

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

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class CurlTransfer final : public Transfer {
 public:
  explicit CurlTransfer(const ClientOptions& options) : options(options), clock(options) {}
  ~CurlTransfer() override {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  std::expected<std::optional<std::string_view>, NetError> read(std::stop_token stop) override;

  ClientOptions options;
  Request request;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Set once the final response's header block is in; status and headers are then its own.
  bool headers_final = false;
  TransferClock clock;

  // One chunk at a time: a delivery while `chunk` is waiting to be handed out (chunk_ready) or
  // still viewed by the caller (chunk_out) pauses the transfer until the next call.
  std::string chunk;
  bool chunk_ready = false;
  bool chunk_out = false;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  // The address of the previous hop; a redirect from it that the rule forbids is refused.
  std::string previous_hop;
  bool downgrade_refused = false;

  NetError error_from(CURLcode code) const {
    if (downgrade_refused) return NetError{NetErrorKind::Other, std::string(downgrade_refused_text)};
    long connect_code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK && connect_code == 407) {
      // Final: another try would be refused the same way.
      return NetError{NetErrorKind::Other, "the proxy asks for a logon the program cannot give (407 to CONNECT)"};
    }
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
    if (!previous_hop.empty() && !redirect_allowed(previous_hop, url)) {
      downgrade_refused = true;
      return false;
    }
    previous_hop = url;
    return true;
  }

  void on_header_line(std::string_view line) {
    clock.activity();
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
    if (ascii::trim(line).empty()) {
      // End of a block. 1xx blocks and redirects that libcurl follows are not the final response.
      const bool followed = status >= 300 && status < 400 && find_header(headers, "Location").has_value();
      headers_final = status >= 200 && !followed;
      if (followed) clock.reconnecting();
      return;
    }
    add_header_line(headers, line);
  }

  std::size_t on_body(const char* data, std::size_t size) {
    if (!headers_final) return size;  // the body of an intermediate response is not ours
    clock.activity();
    if (chunk_ready || chunk_out) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    chunk.assign(data, size);
    chunk_ready = true;
    return size;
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
  // request interrupts through curl_multi_wakeup; the client's time limits end it with Timeout.
  template <typename Ready>
  std::expected<void, NetError> drive(Ready ready, std::stop_token stop) {
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi); });
    clock.resumed();
    for (;;) {
      if (stop.stop_requested()) return std::unexpected(NetError{NetErrorKind::Stopped, "the transfer was stopped"});
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        return std::unexpected(NetError{NetErrorKind::Other, curl_multi_strerror(mc)});
      }
      collect_done();
      if (ready() || done) return {};
      const auto wait = clock.remaining();
      if (!wait) return std::unexpected(wait.error());
      const int wait_ms = static_cast<int>(std::clamp<milliseconds::rep>(wait->count(), 1, INT_MAX));
      if (const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
        return std::unexpected(NetError{NetErrorKind::Other, curl_multi_strerror(mc)});
      }
    }
  }
};

std::expected<std::optional<std::string_view>, NetError> CurlTransfer::read(std::stop_token stop) {
  chunk_out = false;  // the caller's previous view ends here
  if (!chunk_ready && paused) {
    // Resuming may deliver the held-back data at once, from inside curl_easy_pause.
    paused = false;
    if (const CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT); rc != CURLE_OK) return std::unexpected(error_from(rc));
  }
  if (!chunk_ready && !done) {
    if (auto driven = drive([this] { return chunk_ready; }, stop); !driven) return std::unexpected(driven.error());
  }
  if (chunk_ready) {
    chunk_ready = false;
    chunk_out = true;
    return std::optional<std::string_view>(chunk);
  }
  if (result != CURLE_OK) return std::unexpected(error_from(result));
  return std::optional<std::string_view>();
}

extern "C" std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<CurlTransfer*>(user)->on_header_line(std::string_view(data, size * count));
  return size * count;
}

extern "C" std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<CurlTransfer*>(user)->on_body(data, size * count);
}

extern "C" int prereq_callback(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<CurlTransfer*>(user);
  if (!transfer->allow_hop()) return CURL_PREREQFUNC_ABORT;
  transfer->clock.activity();  // connected, or a connection reused: about to send
  return CURL_PREREQFUNC_OK;
}

CURLcode configure(CurlTransfer& t) {
  const ClientOptions& o = t.options;
  const Request& r = t.request;
  CURL* e = t.easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  // A dropped transfer must not wait for a name lookup still running in libcurl's resolver thread.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // From an https address only https: such a redirect is refused before any connection.
  set(CURLOPT_REDIR_PROTOCOLS_STR, is_https(r.url) ? "https" : "http,https");
  // The system's trust and proxy first, so that a direct request overrides the proxy.
  if (rc == CURLE_OK) rc = apply_system_settings(e, r.url);
  if (o.direct) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  // HTTP/1.1 only: a paused HTTP/2 stream keeps receiving into libcurl's buffers up to its
  // window, which would defeat handing out one chunk at a time.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(max_redirects));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!o.ca_file.empty()) set(CURLOPT_CAINFO, o.ca_file.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.total_timeout > milliseconds::zero()) set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (iequals(r.method, "POST")) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, r.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  } else if (!iequals(r.method, "GET")) {
    set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (!r.headers.empty() || iequals(r.method, "POST")) {
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(list, line.c_str());
      if (grown == nullptr) rc = CURLE_OUT_OF_MEMORY;
      else list = grown;
    };
    // No "100-continue" round trip before a body: our bodies are small.
    append("Expect:");
    for (const auto& [name, value] : r.headers) append(name + ": " + value);
    t.header_list.reset(list);
    set(CURLOPT_HTTPHEADER, list);
  }
  set(CURLOPT_HEADERFUNCTION, &header_callback);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &write_callback);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_PREREQFUNCTION, &prereq_callback);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
  return rc;
}

}  // namespace

std::expected<void, NetError> backend_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result == CURLE_OK) return {};
  return std::unexpected(
      NetError{NetErrorKind::Other, std::string("libcurl initialisation failed: ") + curl_easy_strerror(result)});
}

std::expected<std::unique_ptr<Transfer>, NetError> start_transfer(const Request& request, const ClientOptions& options,
                                                                  std::stop_token stop) {
  auto t = std::make_unique<CurlTransfer>(options);
  t->request = request;
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr) {
    return std::unexpected(NetError{NetErrorKind::Other, "libcurl could not create a transfer"});
  }
  if (const CURLcode rc = configure(*t); rc != CURLE_OK) return std::unexpected(t->error_from(rc));
  if (const CURLMcode mc = curl_multi_add_handle(t->multi, t->easy); mc != CURLM_OK) {
    return std::unexpected(NetError{NetErrorKind::Other, curl_multi_strerror(mc)});
  }
  t->added = true;

  CurlTransfer& running = *t;
  if (auto driven = running.drive([&running] { return running.headers_final; }, stop); !driven) {
    return std::unexpected(driven.error());
  }
  if (!t->headers_final) {
    if (t->result != CURLE_OK) return std::unexpected(t->error_from(t->result));
    return std::unexpected(NetError{NetErrorKind::Closed, "the connection ended before a complete response"});
  }
  return std::unique_ptr<Transfer>(std::move(t));
}

}  // namespace kp::net
