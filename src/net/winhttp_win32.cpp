// The WinHTTP backend: Windows' own HTTP stack, which takes the user's proxy settings, logon and
// certificate trust as Windows has them. Asynchronous WinHTTP, waited for on the caller's thread,
// so that a stop request and the client's time limits end any wait at once. Each hop of a
// request gets its own session, opened with the proxy Windows resolves for that hop's address
// (a named-proxy session: the form that works both on Windows and under Wine). The wait looks
// at the stop token in short steps rather than through a std::stop_callback (see
// platform/stop_wait.hpp).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics/log.hpp"
#include "net/ascii.hpp"
#include "net/read_pacing.hpp"
#include "net/transfer.hpp"
#include "platform/logon_policy.hpp"
#include "platform/platform.hpp"
#include "platform/stop_wait.hpp"
#include "platform/win32_revocation.hpp"

namespace kp::net {
namespace {

using std::chrono::milliseconds;

// Body reads. The body is handed out as it comes: "how much is there" (WinHttpQueryDataAvailable),
// then that much is read. That is two round trips through WinHTTP's worker for each piece, and
// Wine's pieces are 8 kB at most, so a fast transfer would spend more on the trips than on the
// bytes. Once pieces keep waiting to be taken, reads go in steps without asking first, sized by
// ReadPacer (net/read_pacing.hpp): a read completes only when its buffer is full or the body ends
// (on Windows as under Wine), so its size follows the line's rate and stays small enough that
// progress keeps coming when the line slows down.
constexpr DWORD kPieceLimit = 64 * 1024;
constexpr milliseconds kWaitingPiece{5};
constexpr std::string_view target_net = "kestrelpix_installer::net";

enum class Step { None, SendDone, HeadersIn, DataAvailable, ReadDone, Failed };

// What the status callback hands to the waiting thread. It must outlive every callback of its
// request handle: it is freed once WinHTTP reports the handle closing.
struct Events {
  HANDLE signal = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE closed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::mutex lock;
  Step step = Step::None;
  DWORD bytes = 0;
  DWORD error = 0;
  bool activity = false;
  // The buffers WinHTTP works in: it may read the request's body and write a pending body read
  // until the handle is closed, so they live as long as this state, not as the transfer.
  std::string sent;
  std::vector<char> received;

  Events() = default;
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;
  ~Events() {
    if (signal != nullptr) ::CloseHandle(signal);
    if (closed != nullptr) ::CloseHandle(closed);
  }
  bool ready() const { return signal != nullptr && closed != nullptr; }

  void finish(Step done, DWORD count = 0, DWORD code = 0) {
    {
      std::lock_guard guard(lock);
      step = done;
      bytes = count;
      error = code;
    }
    ::SetEvent(signal);
  }
  // A sign of life: connected (a reused connection reports no connecting, only what follows)
  // and not silent. It wakes no one: bytes arriving during a read (every few kB) are seen when
  // the wait next looks, within a second, so a large read costs no wake-up per piece.
  void note() {
    std::lock_guard guard(lock);
    activity = true;
  }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* events = reinterpret_cast<Events*>(context);
  if (events == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      events->note();
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      events->finish(Step::SendDone);
      return;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      events->finish(Step::HeadersIn);
      return;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      events->finish(Step::DataAvailable, info != nullptr ? *static_cast<const DWORD*>(info) : 0);
      return;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      events->finish(Step::ReadDone, length);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      events->finish(Step::Failed, 0, info != nullptr ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError : 0);
      return;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      ::SetEvent(events->closed);  // the last touch: the waiting thread frees `events` after it
      return;
    default:
      return;
  }
}

bool is_secure_error(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return true;
    default:
      return false;
  }
}

NetErrorKind kind_of(DWORD code) {
  if (is_secure_error(code)) return NetErrorKind::Tls;
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return NetErrorKind::Connect;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return NetErrorKind::Timeout;
    // WinHTTP passes on some of the socket's own codes (Wine's does for a reset connection).
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_RESEND_REQUEST:
      return NetErrorKind::Closed;
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return NetErrorKind::TooLarge;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return NetErrorKind::Stopped;
    default:
      return NetErrorKind::Other;
  }
}

NetError error_of(DWORD code, std::string_view during) {
  std::string text = "WinHTTP error " + std::to_string(code) + " " + std::string(during);
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
          FORMAT_MESSAGE_ALLOCATE_BUFFER,
      ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (length > 0 && message != nullptr) {
    if (auto narrow = platform::win32::narrow(std::wstring_view(message, length))) {
      text += ": ";
      text += ascii::trim(*narrow);
    }
  }
  if (message != nullptr) ::LocalFree(message);
  return NetError{kind_of(code), std::move(text)};
}

NetError last_error(std::string_view during) { return error_of(::GetLastError(), during); }

struct Address {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query, without a fragment
};

std::expected<Address, NetError> crack(const std::string& url) {
  const bool http = url.size() >= 7 && ascii::iequals(std::string_view(url).substr(0, 7), "http://");
  if (!http && !is_https(url)) return std::unexpected(NetError{NetErrorKind::Other, "not an http or https address"});
  const auto wide = platform::win32::widen(url);
  if (!wide) return std::unexpected(NetError{NetErrorKind::Other, "the address is not valid UTF-8"});
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide->c_str(), static_cast<DWORD>(wide->size()), 0, &parts)) return std::unexpected(last_error("reading the address"));
  Address out;
  out.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out.port = parts.nPort;
  out.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) out.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  out.path = out.path.substr(0, out.path.find(L'#'));
  if (out.path.empty() || out.path.front() != L'/') out.path.insert(0, L"/");
  if (out.host.empty()) return std::unexpected(NetError{NetErrorKind::Other, "the address names no host"});
  return out;
}

struct HandleCloser {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

DWORD timeout_ms(milliseconds limit) {
  return limit > milliseconds::zero() ? static_cast<DWORD>(std::min<milliseconds::rep>(limit.count(), INT_MAX))
                                      : static_cast<DWORD>(-1);  // no limit
}

class WinHttpTransfer final : public Transfer {
 public:
  WinHttpTransfer(const Request& request, const ClientOptions& options)
      : options_(options), clock_(options), request_(request) {}
  ~WinHttpTransfer() override { close_hop(); }

  std::expected<void, NetError> run(std::stop_token stop);
  std::expected<std::optional<std::string_view>, NetError> read(std::stop_token stop) override;

 private:
  std::expected<void, NetError> open_hop(const Address& address);
  std::expected<void, NetError> exchange(const Address& address, std::stop_token stop);
  std::expected<void, NetError> check_server_revocation();
  std::expected<Step, NetError> await(Step expected, std::string_view during, std::stop_token stop);
  std::expected<void, NetError> read_response();
  bool answer_proxy_logon();
  void close_hop();
  // The byte count of the step that just completed.
  DWORD completed_bytes() {
    std::lock_guard guard(events_->lock);
    return events_->bytes;
  }

  ClientOptions options_;
  TransferClock clock_;
  Request request_;
  Handle session_, connection_;
  HINTERNET request_handle_ = nullptr;
  Events* events_ = nullptr;
  bool proxy_named_ = false;  // the hop's proxy is one the user's settings name
  bool body_ended_ = false;
  std::expected<DWORD, NetError> read_into_buffer(DWORD size, std::stop_token stop);
  ReadPacer pacer_;
};

// Closes a hop's handles. WinHTTP may hold a closed request until its pending receive ends, and
// the callback state must outlive that, so the waiting is done off the caller's thread: dropping
// a response or stopping never waits for the network.
void close_handles(HINTERNET request, Events* events, Handle connection, Handle session) {
  if (request == nullptr) {
    delete events;
    return;
  }
  ::WinHttpCloseHandle(request);
  std::thread([events, connection = std::move(connection), session = std::move(session)]() mutable {
    // Should WinHTTP never say it is done with the handle, `events` stays allocated rather than
    // being freed under a late callback.
    if (events == nullptr || ::WaitForSingleObject(events->closed, INFINITE) == WAIT_OBJECT_0) delete events;
    connection.reset();
    session.reset();
  }).detach();
}

void WinHttpTransfer::close_hop() {
  close_handles(std::exchange(request_handle_, nullptr), std::exchange(events_, nullptr), std::move(connection_),
                std::move(session_));
}

std::expected<void, NetError> WinHttpTransfer::open_hop(const Address& address) {
  close_hop();
  clock_.reconnecting();
  std::optional<platform::SystemProxy> proxy;
  if (!options_.direct) proxy = platform::system_proxy(request_.url);
  std::optional<std::wstring> servers, bypass;
  if (proxy) {
    servers = platform::win32::widen(proxy->servers);
    bypass = platform::win32::widen(proxy->bypass);
  }
  const bool named = servers && !servers->empty();
  proxy_named_ = named && proxy->named;
  session_.reset(::WinHttpOpen(nullptr, named ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                               named ? servers->c_str() : WINHTTP_NO_PROXY_NAME,
                               named && bypass && !bypass->empty() ? bypass->c_str() : WINHTTP_NO_PROXY_BYPASS,
                               WINHTTP_FLAG_ASYNC));
  if (!session_) return std::unexpected(last_error("opening a session"));
  // TLS 1.2 at least; 1.3 where the system has it.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
      return std::unexpected(last_error("requiring TLS 1.2"));
    }
  }
  const DWORD connect = timeout_ms(options_.connect_timeout);
  const DWORD stall = timeout_ms(options_.stall_timeout);
  if (!::WinHttpSetTimeouts(session_.get(), static_cast<int>(connect), static_cast<int>(connect), static_cast<int>(stall),
                            static_cast<int>(stall))) {
    return std::unexpected(last_error("setting time limits"));
  }
  connection_.reset(::WinHttpConnect(session_.get(), address.host.c_str(), address.port, 0));
  if (!connection_) return std::unexpected(last_error("opening a connection"));
  const auto method = platform::win32::widen(request_.method);
  if (!method) return std::unexpected(NetError{NetErrorKind::Other, "the method is not valid UTF-8"});
  request_handle_ = ::WinHttpOpenRequest(connection_.get(), method->c_str(), address.path.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         address.secure ? WINHTTP_FLAG_SECURE : 0);
  if (request_handle_ == nullptr) return std::unexpected(last_error("opening a request"));
  events_ = new Events;
  if (!events_->ready()) return std::unexpected(last_error("creating events"));
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(events_);
  if (!::WinHttpSetOption(request_handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)) ||
      ::WinHttpSetStatusCallback(request_handle_, &on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
          WINHTTP_INVALID_STATUS_CALLBACK) {
    return std::unexpected(last_error("setting up the request"));
  }
  // The user's logon goes nowhere unasked: answer_proxy_logon gives it to a proxy the user's
  // settings name, and to nothing else.
  DWORD no_logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  if (!::WinHttpSetOption(request_handle_, WINHTTP_OPTION_AUTOLOGON_POLICY, &no_logon, sizeof(no_logon))) {
    return std::unexpected(last_error("turning the automatic logon off"));
  }
  // Redirects are followed here, hop by hop, so each hop gets its own proxy and the rule
  // against https-to-http holds.
  DWORD disable = WINHTTP_DISABLE_REDIRECTS;
  if (!::WinHttpSetOption(request_handle_, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable))) {
    return std::unexpected(last_error("turning automatic redirects off"));
  }
  std::string lines;
  for (const auto& [name, value] : request_.headers) lines += name + ": " + value + "\r\n";
  if (!lines.empty()) {
    const auto wide = platform::win32::widen(lines);
    if (!wide || !::WinHttpAddRequestHeaders(request_handle_, wide->c_str(), static_cast<DWORD>(wide->size()),
                                             WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return std::unexpected(last_error("adding the request's headers"));
    }
  }
  return {};
}

std::expected<Step, NetError> WinHttpTransfer::await(Step expected, std::string_view during, std::stop_token stop) {
  for (;;) {
    {
      std::lock_guard guard(events_->lock);
      if (std::exchange(events_->activity, false)) clock_.activity();
      if (events_->step != Step::None) {
        const Step step = std::exchange(events_->step, Step::None);
        if (step == Step::Failed) {
          return std::unexpected(error_of(events_->error, during));
        }
        clock_.activity();  // a step done: the request went out, headers or bytes came in
        if (step != expected) {
          return std::unexpected(NetError{NetErrorKind::Other, "WinHTTP reported an unexpected step " + std::string(during)});
        }
        return step;
      }
    }
    if (stop.stop_requested()) return std::unexpected(NetError{NetErrorKind::Stopped, "the transfer was stopped"});
    const auto wait = clock_.remaining();
    if (!wait) return std::unexpected(wait.error());
    platform::wait_until_or_stop(platform::WaitClock::now() + *wait, stop, [this](milliseconds step) {
      return ::WaitForSingleObject(events_->signal, static_cast<DWORD>(step.count())) == WAIT_OBJECT_0;
    });
  }
}

// Sends the request on the open hop and waits for the response's header block; on https the
// server's chain is then checked for revocation before anything of the body is read.
std::expected<void, NetError> WinHttpTransfer::exchange(const Address& address, std::stop_token stop) {
  events_->sent = request_.body;
  const DWORD size = static_cast<DWORD>(events_->sent.size());
  void* body = events_->sent.empty() ? WINHTTP_NO_REQUEST_DATA : events_->sent.data();
  if (!::WinHttpSendRequest(request_handle_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, size, size,
                            reinterpret_cast<DWORD_PTR>(events_))) {
    return std::unexpected(last_error("sending the request"));
  }
  if (auto sent = await(Step::SendDone, "sending the request", stop); !sent) return std::unexpected(sent.error());
  if (!::WinHttpReceiveResponse(request_handle_, nullptr)) return std::unexpected(last_error("receiving the response"));
  if (auto in = await(Step::HeadersIn, "receiving the response", stop); !in) return std::unexpected(in.error());
  if (auto response = read_response(); !response) return response;
  if (address.secure) return check_server_revocation();
  return {};
}

// WinHTTP checks the server's trust, name and dates itself, and its revocation check stays off:
// it cannot tell "revoked" from "no answer" apart from other failures, and no failure may lead
// to a weaker try. The chain the server sent is checked here, every certificate but the root,
// waiting a bounded time for revocation information: a revoked one refuses the response, while
// information that cannot be had (offline, blocked, none published) is logged and let pass, as
// for the installer's signature.
std::expected<void, NetError> WinHttpTransfer::check_server_revocation() {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof(cert);
  if (!::WinHttpQueryOption(request_handle_, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || cert == nullptr) {
    // A proxy's 407 answers the tunnel request, before any server took part.
    if (status == 407) return {};
    return std::unexpected(last_error("reading the server's certificate"));
  }
  const std::unique_ptr<const CERT_CONTEXT, decltype(&::CertFreeCertificateContext)> owned(cert,
                                                                                           &::CertFreeCertificateContext);
  // The wait for revocation information counts against the request's overall limit: a lookup
  // stays within its 30 s in all.
  DWORD wait_ms = platform::win32::revocation_wait_ms;
  if (const auto left = clock_.overall_left()) {
    if (*left <= milliseconds::zero()) {
      if (auto expired = clock_.remaining(); !expired) return std::unexpected(expired.error());
    }
    wait_ms = static_cast<DWORD>(std::min<long long>(wait_ms, left->count()));
  }
  const auto answer = platform::win32::chain_revocation(cert, cert->hCertStore, szOID_PKIX_KP_SERVER_AUTH, wait_ms);
  if (!answer) {
    return std::unexpected(NetError{NetErrorKind::Tls, "the server's certificate chain cannot be checked: " + answer.error().text()});
  }
  switch (*answer) {
    case platform::win32::Revocation::Revoked: {
      NetError refused{NetErrorKind::Tls, "a certificate of the server's chain is revoked"};
      log::debug(target_net, refused.text);
      return std::unexpected(std::move(refused));
    }
    case platform::win32::Revocation::Unknown:
      log::debug(target_net, "the revocation status of the server's certificate chain is unknown (its revocation "
                             "information could not be had)");
      return {};
    case platform::win32::Revocation::Good:
      return {};
  }
  return {};
}

std::expected<void, NetError> WinHttpTransfer::read_response() {
  DWORD code = 0;
  DWORD size = sizeof(code);
  if (!::WinHttpQueryHeaders(request_handle_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::unexpected(last_error("reading the status"));
  }
  status = static_cast<int>(code);
  size = 0;
  ::WinHttpQueryHeaders(request_handle_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
  if (!::WinHttpQueryHeaders(request_handle_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                             &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::unexpected(last_error("reading the headers"));
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string block = platform::win32::narrow(raw).value_or("");
  headers.clear();
  std::size_t at = 0;
  while (at < block.size()) {
    const std::size_t end = std::min(block.find("\r\n", at), block.size());
    add_header_line(headers, std::string_view(block).substr(at, end - at));
    at = end + 2;
  }
  return {};
}

// A 407 that offers Negotiate or NTLM is answered once with the user's own logon, when the proxy
// is one the user's settings name; a proxy found by automatic detection (WPAD, which answers
// from whatever network the machine is on) gets no logon.
bool WinHttpTransfer::answer_proxy_logon() {
  if (!proxy_named_) return false;
  DWORD supported = 0, first = 0, target = 0;
  if (!::WinHttpQueryAuthSchemes(request_handle_, &supported, &first, &target)) return false;
  const DWORD scheme = (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) != 0 ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                       : (supported & WINHTTP_AUTH_SCHEME_NTLM) != 0    ? WINHTTP_AUTH_SCHEME_NTLM
                                                                        : 0;
  if (scheme == 0) return false;
  // The user's logon for this proxy (no user name or password here). MEDIUM would give it only
  // to hosts WinHTTP counts as intranet (plain names, the bypass list), which a company proxy
  // named by its full name is not; see docs/windows.md.
  DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
  if (!::WinHttpSetOption(request_handle_, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof(policy))) return false;
  return ::WinHttpSetCredentials(request_handle_, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr, nullptr) != FALSE;
}

std::expected<void, NetError> WinHttpTransfer::run(std::stop_token stop) {
  for (int redirects = 0;; ++redirects) {
    auto address = crack(request_.url);
    if (!address) return std::unexpected(address.error());
    bool logon_answered = false;
    auto opened = open_hop(*address);
    if (!opened) return opened;
    auto exchanged = exchange(*address, stop);
    if (exchanged && status == 407 && !logon_answered && answer_proxy_logon()) {
      logon_answered = true;
      exchanged = exchange(*address, stop);
      // The proxy has had its logon: what answers after it, an origin's 401 above all, gets none.
      DWORD after = platform::autologon_for(platform::LogonStep::ProxyAnswered, proxy_named_) == platform::AutoLogon::Never
                        ? WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH
                        : WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
      if (!::WinHttpSetOption(request_handle_, WINHTTP_OPTION_AUTOLOGON_POLICY, &after, sizeof(after))) {
        return std::unexpected(last_error("turning the automatic logon off"));
      }
    }
    if (!exchanged) return exchanged;
    const auto location = find_header(headers, "Location");
    if (status < 300 || status >= 400 || status == 304 || !location) return {};
    if (redirects >= max_redirects) {
      return std::unexpected(NetError{NetErrorKind::Other, "more than " + std::to_string(max_redirects) + " redirects"});
    }
    std::string next = resolve_location(request_.url, *location);
    if (!redirect_allowed(request_.url, next)) {
      return std::unexpected(NetError{NetErrorKind::Other, std::string(downgrade_refused_text)});
    }
    if (!redirect_keeps_method(status, request_.method)) {
      request_.method = "GET";
      request_.body.clear();
    }
    request_.url = std::move(next);
  }
}

std::expected<DWORD, NetError> WinHttpTransfer::read_into_buffer(DWORD size, std::stop_token stop) {
  events_->received.resize(size);
  if (!::WinHttpReadData(request_handle_, events_->received.data(), size, nullptr)) {
    return std::unexpected(last_error("reading the body"));
  }
  auto done = await(Step::ReadDone, "reading the body", stop);
  if (!done) return std::unexpected(done.error());
  return completed_bytes();
}

std::expected<std::optional<std::string_view>, NetError> WinHttpTransfer::read(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  if (body_ended_) return std::optional<std::string_view>();
  clock_.resumed();
  std::expected<DWORD, NetError> got;
  const auto asked = Clock::now();
  if (const DWORD step = pacer_.step(); step != 0) {
    got = read_into_buffer(step, stop);
    if (got) pacer_.stepped(*got, Clock::now() - asked);
  } else {
    if (!::WinHttpQueryDataAvailable(request_handle_, nullptr)) return std::unexpected(last_error("reading the body"));
    auto available = await(Step::DataAvailable, "reading the body", stop);
    if (!available) return std::unexpected(available.error());
    const DWORD count = completed_bytes();
    if (count == 0) {
      body_ended_ = true;
      return std::optional<std::string_view>();
    }
    pacer_.piece(count, Clock::now() - asked > kWaitingPiece);
    got = read_into_buffer(std::min(count, kPieceLimit), stop);
  }
  if (!got) return std::unexpected(got.error());
  if (*got == 0) {
    body_ended_ = true;
    return std::optional<std::string_view>();
  }
  return std::optional<std::string_view>(std::string_view(events_->received.data(), *got));
}

}  // namespace

std::expected<void, NetError> backend_init() {
  if (::WinHttpCheckPlatform()) return {};
  return std::unexpected(NetError{NetErrorKind::Other, "WinHTTP is not available on this system"});
}

std::expected<std::unique_ptr<Transfer>, NetError> start_transfer(const Request& request, const ClientOptions& options,
                                                                  std::stop_token stop) {
  auto transfer = std::make_unique<WinHttpTransfer>(request, options);
  if (auto ran = transfer->run(stop); !ran) return std::unexpected(ran.error());
  return std::unique_ptr<Transfer>(std::move(transfer));
}

}  // namespace kp::net
