// The WinHTTP backend of the HTTP client against loopback servers in this process: bodies in
// chunks, POST, redirects, the time limits and stop, refused connections, short bodies, proxies
// chosen by a configuration script named in the Internet Options, proxy logons that cannot be
// given, and Retry-After. The servers speak HTTP/1.1 over Winsock, one request per connection.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "net/read_pacing.hpp"
#include "net/retry.hpp"
#include "platform/platform.hpp"
#include "platform/win32_revocation.hpp"

namespace kp::wintest {
namespace {

using namespace std::chrono_literals;

struct Reply {
  std::vector<std::string> pieces;        // sent one after another (the first holds the head)
  std::chrono::milliseconds gap{0};       // before each piece but the first
  bool stall = false;                     // after the pieces, keep the connection open and silent
  bool keep_alive = false;                // after the pieces, the next request on the same connection
  bool reset = false;                     // after the pieces, reset the connection (RST)
};

Reply answer(int status, std::string body, std::string extra_headers = "") {
  return Reply{.pieces = {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n" + extra_headers + "Connection: close\r\n\r\n" + body},
               .gap = 0ms,
               .stall = false};
}

struct Recorded {
  std::string head;  // request line and headers
  std::string body;
  std::string line() const { return head.substr(0, head.find("\r\n")); }
};

class LoopServer {
 public:
  explicit LoopServer(std::vector<Reply> script, Reply fallback = answer(404, "none")) : script_(std::move(script)), fallback_(std::move(fallback)) {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    int size = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopServer() {
    stopping_ = true;
    ::closesocket(listener_);
    if (thread_.joinable()) thread_.join();
  }
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Recorded> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  bool readable(SOCKET s, long ms) const {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    return ::select(0, &set, nullptr, nullptr, &limit) > 0;
  }
  bool pause(std::chrono::milliseconds duration) const {
    for (auto end = std::chrono::steady_clock::now() + duration; std::chrono::steady_clock::now() < end;) {
      if (stopping_) return false;
      std::this_thread::sleep_for(10ms);
    }
    return !stopping_;
  }
  void serve() {
    while (!stopping_) {
      if (!readable(listener_, 50)) continue;
      SOCKET s = ::accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) continue;
      ++connections_;
      for (int served = 0; served < 16 && handle(s); ++served) {
      }
      ::closesocket(s);
    }
  }
  // Answers one request; true when the connection stays open for the next.
  bool handle(SOCKET s) {
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    for (int rounds = 0; head_end == std::string::npos && rounds < 200 && !stopping_; ++rounds) {
      if (!readable(s, 50)) continue;
      const int got = ::recv(s, buffer, sizeof(buffer), 0);
      if (got <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(got));
      head_end = data.find("\r\n\r\n");
    }
    if (head_end == std::string::npos) return false;
    Recorded request{data.substr(0, head_end + 2), data.substr(head_end + 4)};
    std::size_t length = 0;
    if (const auto at = request.head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(request.head.substr(at + 16));
    }
    while (request.body.size() < length && !stopping_) {
      if (!readable(s, 50)) continue;
      const int got = ::recv(s, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(got));
    }
    Reply reply;
    {
      std::lock_guard guard(lock_);
      reply = next_ < script_.size() ? script_[next_++] : fallback_;
      requests_.push_back(std::move(request));
    }
    for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
      if (i > 0 && !pause(reply.gap)) return false;
      ::send(s, reply.pieces[i].data(), static_cast<int>(reply.pieces[i].size()), 0);
    }
    if (reply.stall) {
      while (!stopping_) std::this_thread::sleep_for(10ms);
    }
    if (reply.reset) {
      const linger abort{1, 0};  // closing then resets instead of ending the stream
      ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof(abort));
      return false;
    }
    return reply.keep_alive && !stopping_;
  }

  std::vector<Reply> script_;
  Reply fallback_;
  std::size_t next_ = 0;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex lock_;
  std::vector<Recorded> requests_;
  std::thread thread_;
};

// The client without any proxy, for the tests that are not about proxies (they may run beside
// the one that changes the Internet Options).
net::Client direct_client(net::ClientOptions options = {}) {
  options.direct = true;
  return net::Client::create(options).value();
}

struct Drained {
  std::string body;
  std::size_t chunks = 0;
  std::optional<net::NetError> error;
};
Drained drain(net::Response& response, std::stop_token stop = {}) {
  Drained out;
  for (int i = 0; i < 100'000; ++i) {
    auto chunk = response.next_chunk(stop);
    if (!chunk) {
      out.error = chunk.error();
      return out;
    }
    if (!*chunk) return out;
    ++out.chunks;
    out.body.append(**chunk);
  }
  ADD_FAILURE() << "the body never ended";
  return out;
}

TEST(WinHttpClient, BodyArrivesInChunksWithHeadersAndLength) {
  const std::string body = std::string(400, 'a') + std::string(400, 'b') + std::string(200, 'c');
  Reply reply{.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nX-Thing:  two words \r\n\r\n" + body.substr(0, 400),
                         body.substr(400, 400), body.substr(800)},
              .gap = 100ms,
              .stall = false};
  LoopServer server({reply});
  net::Client client = direct_client();
  auto response = client.get(server.url("/installer?x=1"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->content_length(), 1000U);
  EXPECT_EQ(response->header("x-thing"), "two words");
  const Drained got = drain(*response);
  EXPECT_FALSE(got.error) << got.error->text;
  EXPECT_EQ(got.body, body);
  EXPECT_GE(got.chunks, 3U);  // the body as it came, not gathered into one piece
  EXPECT_EQ(server.requests().at(0).line(), "GET /installer?x=1 HTTP/1.1");
}

// A body that is all there at once is read in large steps, not in WinHTTP's small pieces with
// a round trip each; what arrives slowly still comes as it comes (the test above).
TEST(WinHttpClient, ABodyThatIsAllThereComesInLargeSteps) {
  std::string body(4 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4099);
  LoopServer server({Reply{.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
                           .gap = 0ms,
                           .stall = false}});
  net::Client client = direct_client();
  auto response = client.get(server.url("/big"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  std::string got;
  std::size_t largest = 0, chunks = 0;
  for (int i = 0; i < 100000; ++i) {
    auto chunk = response->next_chunk();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().text;
    if (!*chunk) break;
    largest = std::max(largest, (*chunk)->size());
    ++chunks;
    got.append(**chunk);
  }
  EXPECT_TRUE(got == body) << "the body came back changed (" << got.size() << " bytes)";
  EXPECT_EQ(largest, net::ReadPacer::largest_step) << "no large step in " << chunks << " chunks";
}

// WinHTTP reports no connecting for a request that reuses a pooled connection (the download
// after the lookup, from one host): the transfer is live from its first sign of life, so a
// body that takes far longer than the connect limit, with pauses under the limit without a
// byte, arrives whole.
TEST(WinHttpClient, ATransferOverAReusedConnectionIsNeverHeldToTheConnectLimit) {
  Reply first = answer(200, "record");
  first.pieces[0].replace(first.pieces[0].find("Connection: close\r\n"), 19, "");
  first.keep_alive = true;
  Reply slow{.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nx", "x", "x", "x", "x", "x", "x", "x"},
             .gap = 200ms,
             .stall = false};
  LoopServer server({first, slow});
  net::Client client = direct_client({.connect_timeout = 300ms, .stall_timeout = 1s, .total_timeout = 0ms});
  auto lookup = client.get(server.url("/release"));
  ASSERT_TRUE(lookup.has_value()) << lookup.error().text;
  EXPECT_EQ(drain(*lookup).body, "record");
  auto download = client.get(server.url("/installer"));
  ASSERT_TRUE(download.has_value()) << download.error().text;
  const Drained got = drain(*download);
  EXPECT_FALSE(got.error) << got.error->text;
  EXPECT_EQ(got.body, "xxxxxxxx");
  EXPECT_EQ(server.connections(), 1) << "the second request did not reuse the connection, so this shows nothing";
}

// A line that slows down all at once after a fast start: chunks keep coming at least every
// second while bytes flow at 64 kB/s, where a read sized for the fast part would wait until a
// megabyte had come. The bound is loose: it only catches reads that outgrow the line.
TEST(WinHttpClient, ChunksKeepComingWhenTheLineSlowsDown) {
  constexpr std::size_t fast = 8 << 20, piece = 8192, slow_pieces = 40;  // then 64 kB/s for 5 s
  std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fast + piece * slow_pieces) +
                                     "\r\n\r\n" + std::string(fast, 'f')};
  for (std::size_t i = 0; i < slow_pieces; ++i) pieces.push_back(std::string(piece, 's'));
  LoopServer server({Reply{.pieces = pieces, .gap = 125ms, .stall = false}});
  net::Client client = direct_client();
  auto response = client.get(server.url("/installer"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  std::size_t received = 0, largest = 0;
  std::chrono::steady_clock::duration longest_wait{};
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 100'000; ++i) {
    auto chunk = response->next_chunk();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().text;
    if (!*chunk) break;
    const auto now = std::chrono::steady_clock::now();
    received += (*chunk)->size();
    if (received > fast) longest_wait = std::max(longest_wait, now - last);  // ends in the slow part
    last = now;
    largest = std::max(largest, (*chunk)->size());
  }
  EXPECT_EQ(received, fast + piece * slow_pieces);
  EXPECT_LT(longest_wait, 1000ms) << "the largest chunk was " << largest << " bytes";
}

TEST(WinHttpClient, PostsTheBodyWithTheGivenHeaders) {
  LoopServer server({answer(200, "taken", "Retry-After: 5\r\n")});
  net::Client client = direct_client();
  const std::string body(100'000, 'e');
  auto response = client.send(net::Request{.method = "POST",
                                           .url = server.url("/api/13/envelope/"),
                                           .headers = {{"X-Sentry-Auth", "Sentry key=1"}, {"User-Agent", "kp/1"}},
                                           .body = body});
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("Retry-After"), "5");
  const Recorded request = server.requests().at(0);
  EXPECT_EQ(request.line(), "POST /api/13/envelope/ HTTP/1.1");
  EXPECT_NE(request.head.find("X-Sentry-Auth: Sentry key=1\r\n"), std::string::npos) << request.head;
  EXPECT_NE(request.head.find("User-Agent: kp/1\r\n"), std::string::npos) << request.head;
  EXPECT_EQ(request.body, body);
}

TEST(WinHttpClient, RedirectsAreFollowedHereAndAPostBecomesAGetAfter302) {
  LoopServer target({answer(200, "final"), answer(200, "final")});
  LoopServer origin({answer(302, "moved", "Location: " + target.url("/there") + "\r\nX-Hop: 1\r\n"),
                     answer(302, "moved", "Location: /relative\r\n")});
  net::Client client = direct_client();
  auto response = client.send(net::Request{.method = "POST", .url = origin.url("/here"), .body = "data"});
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 200);
  EXPECT_FALSE(response->header("X-Hop"));
  EXPECT_EQ(drain(*response).body, "final");
  EXPECT_EQ(target.requests().at(0).line(), "GET /there HTTP/1.1");

  auto relative = client.get(origin.url("/dir/file"));
  ASSERT_TRUE(relative.has_value()) << relative.error().text;
  EXPECT_EQ(relative->status(), 404);  // the origin's fallback, asked at the resolved address
  EXPECT_EQ(origin.requests().at(2).line(), "GET /relative HTTP/1.1");
}

// The stop arrives from another thread while the body read waits, the way the window's close
// does: this once hung about one run in six when the wait registered a std::stop_callback.
TEST(WinHttpClient, TimeLimitsAndStopEndTheWait) {
  {
    LoopServer silent({Reply{.pieces = {}, .gap = 0ms, .stall = true}});
    net::Client client = direct_client({.stall_timeout = 500ms});
    const auto started = std::chrono::steady_clock::now();
    auto response = client.get(silent.url());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, net::NetErrorKind::Timeout) << response.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // the bound only catches a hang
  }
  {
    LoopServer slow({Reply{.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"}, .gap = 0ms, .stall = true}});
    net::Client client = direct_client({.stall_timeout = 0ms, .total_timeout = 0ms});
    auto response = client.get(slow.url());
    ASSERT_TRUE(response.has_value()) << response.error().text;
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    const Drained got = drain(*response, stop.get_token());
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind, net::NetErrorKind::Stopped) << got.error->text;
    EXPECT_EQ(got.body, "12345");
  }
}

TEST(WinHttpClient, RefusedConnectionsAndShortBodiesAreTransientFailures) {
  std::string refused_url;
  {
    LoopServer closed({});
    refused_url = closed.url();
  }
  net::Client client = direct_client({.connect_timeout = 5s});
  auto refused = client.get(refused_url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, net::NetErrorKind::Connect) << refused.error().text;

  LoopServer cut({Reply{.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"}, .gap = 0ms, .stall = false}});
  auto response = client.get(cut.url());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  const Drained got = drain(*response);
  ASSERT_TRUE(got.error) << "a short body ended cleanly";
  EXPECT_TRUE(net::is_transient(*got.error)) << got.error->text;

  // WinHTTP hands on the socket's own code for a reset before the response (Wine's 10054).
  LoopServer reset({Reply{.pieces = {}, .gap = 0ms, .stall = false, .reset = true}});
  auto answered = client.get(reset.url());
  ASSERT_FALSE(answered.has_value()) << "status " << answered->status();
  EXPECT_EQ(answered.error().kind, net::NetErrorKind::Closed) << answered.error().text;
  EXPECT_TRUE(net::is_transient(answered.error())) << answered.error().text;
}

TEST(WinHttpClient, RetryAfterOfA503DelaysTheNextRequest) {
  LoopServer server({answer(503, "busy", "Retry-After: 2\r\n"), answer(200, "ok")});
  net::Client client = direct_client();
  net::RetryPolicy policy = net::download_retry_policy();
  policy.random_factor = [] { return 0.1; };
  const auto started = std::chrono::steady_clock::now();
  auto response = net::get_with_retry(client, server.url(), policy);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
}

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time (whole seconds).
std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::seconds>(when - day));
  char text[64];
  std::snprintf(text, sizeof(text), "%s, %02u %s %d %02d:%02d:%02d GMT",
                kDays[std::chrono::weekday(day).c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

// The date form on a 429, read from WinHTTP's header block: the wait asked of the policy is the
// date's distance, and never more than the policy's cap.
TEST(WinHttpClient, RetryAfterDateOfA429LengthensTheWaitUpToTheCap) {
  struct Case {
    std::chrono::seconds ahead;
    double at_least, at_most;
  };
  for (const Case& c : {Case{60s, 50.0, 60.0}, Case{2h, 1800.0, 1800.0}}) {
    const std::string date = http_date(std::chrono::system_clock::now() + c.ahead);
    LoopServer server({answer(429, "slow down", "Retry-After: " + date + "\r\n"), answer(200, "ok")});
    net::Client client = direct_client();
    net::RetryPolicy policy = net::download_retry_policy();
    policy.random_factor = [] { return 0.1; };
    std::vector<double> waits;
    policy.wait = [&](std::chrono::duration<double> wait, std::stop_token) {
      waits.push_back(wait.count());
      return true;
    };
    auto response = net::get_with_retry(client, server.url(), policy);
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status(), 200);
    ASSERT_EQ(waits.size(), 1U) << date;
    EXPECT_GE(waits[0], c.at_least) << date;
    EXPECT_LE(waits[0], c.at_most) << date;
  }
}

// Writes the Internet Options' connection record: version 0x46, flags, then the fixed proxy, its
// bypass list and the configuration script's address. Removes it again when destroyed.
class InternetOptions {
 public:
  InternetOptions(DWORD flags, const std::string& proxy, const std::string& bypass, const std::string& script) {
    std::string record;
    auto add32 = [&](std::uint32_t value) { record.append(reinterpret_cast<const char*>(&value), 4); };
    add32(0x46);
    add32(0);
    add32(flags);
    for (const std::string* text : {&proxy, &bypass, &script}) {
      add32(static_cast<std::uint32_t>(text->size()));
      record += *text;
    }
    EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(::RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY,
                               reinterpret_cast<const BYTE*>(record.data()), static_cast<DWORD>(record.size())),
              ERROR_SUCCESS);
  }
  ~InternetOptions() {
    ::RegDeleteValueW(key_, L"DefaultConnectionSettings");
    ::RegCloseKey(key_);
  }
  InternetOptions(const InternetOptions&) = delete;
  InternetOptions& operator=(const InternetOptions&) = delete;

 private:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  HKEY key_ = nullptr;
};

constexpr DWORD kDirect = 1, kFixedProxy = 2, kScript = 4;

void configuration_script_chooses_the_proxy_per_address_and_the_probe_goes_direct() {
  LoopServer target({}, answer(200, "direct"));
  LoopServer proxy({}, answer(200, "via proxy"));
  // The proxy is named "localhost" while the targets are "127.0.0.1": Wine sends a proxy whose
  // host equals the target's a plain request instead of a proxy request.
  const std::string pac = "function FindProxyForURL(url, host) {\n"
                          "  if (shExpMatch(url, '*/straight*')) return 'DIRECT';\n"
                          "  return 'PROXY localhost:" + std::to_string(proxy.port()) + "';\n}\n";
  LoopServer script({}, answer(200, pac, "Content-Type: application/x-ns-proxy-autoconfig\r\n"));
  InternetOptions options(kDirect | kScript, "", "", script.url("/proxy.pac"));

  net::Client client = net::Client::create().value();
  auto proxied = client.get(target.url("/through"));
  ASSERT_TRUE(proxied.has_value()) << proxied.error().text;
  EXPECT_EQ(drain(*proxied).body, "via proxy");
  auto straight = client.get(target.url("/straight"));
  ASSERT_TRUE(straight.has_value()) << straight.error().text;
  EXPECT_EQ(drain(*straight).body, "direct");
  net::Client probe = direct_client();
  auto probed = probe.get(target.url("/user_uid"));
  ASSERT_TRUE(probed.has_value()) << probed.error().text;
  EXPECT_EQ(drain(*probed).body, "direct");

  ASSERT_EQ(proxy.requests().size(), 1U);
  EXPECT_EQ(proxy.requests()[0].line(), "GET " + target.url("/through") + " HTTP/1.1");
  ASSERT_EQ(target.requests().size(), 2U);
  EXPECT_EQ(target.requests()[0].line(), "GET /straight HTTP/1.1");
  EXPECT_EQ(target.requests()[1].line(), "GET /user_uid HTTP/1.1");
}

void the_fixed_proxy_is_honoured() {
  LoopServer target({}, answer(200, "direct"));
  LoopServer proxy({}, answer(200, "via proxy"));
  InternetOptions options(kDirect | kFixedProxy, "localhost:" + std::to_string(proxy.port()), "127.0.0.2", "");
  net::Client client = net::Client::create().value();
  auto response = client.get(target.url("/x"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(drain(*response).body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1U);
  EXPECT_EQ(proxy.requests()[0].line(), "GET " + target.url("/x") + " HTTP/1.1");
  EXPECT_TRUE(target.requests().empty());
}

void a_logon_that_cannot_be_given_ends_without_a_loop() {
  // Basic would need a password; Negotiate and NTLM need a Windows logon, which Wine has not.
  for (const char* offered : {"Basic realm=\"corp\"", "NTLM"}) {
    LoopServer target({}, answer(200, "direct"));
    LoopServer proxy({}, answer(407, "logon", std::string("Proxy-Authenticate: ") + offered + "\r\n"));
    InternetOptions options(kDirect | kFixedProxy, "localhost:" + std::to_string(proxy.port()), "", "");
    net::Client client = net::Client::create().value();
    auto response = client.get(target.url("/x"));
    ASSERT_FALSE(response.has_value()) << offered << ": status " << response->status();
    EXPECT_EQ(response.error().kind, net::NetErrorKind::Other) << response.error().text;
    EXPECT_NE(response.error().text.find("logon"), std::string::npos) << response.error().text;
    EXPECT_GE(proxy.requests().size(), 1U);
    EXPECT_LE(proxy.requests().size(), 3U) << offered;  // one try, and at most one logon exchange
    EXPECT_TRUE(target.requests().empty());
  }
}

// What a chain's status says about revocation, for the server's chain as for the signer's: only
// "revoked" refuses; no answer lets pass (and is logged); other chain errors are WinHTTP's and
// WinVerifyTrust's to judge. No TLS failure ever leads to a try without this check.
TEST(WinHttpRevocation, TheChainStatusDecides) {
  using platform::win32::Revocation;
  struct Case {
    const char* name;
    DWORD status;
    Revocation answer;
  };
  const Case cases[] = {
      {"no error", CERT_TRUST_NO_ERROR, Revocation::Good},
      {"revoked", CERT_TRUST_IS_REVOKED, Revocation::Revoked},
      {"revoked, and another certificate's status unknown", CERT_TRUST_IS_REVOKED | CERT_TRUST_REVOCATION_STATUS_UNKNOWN,
       Revocation::Revoked},
      {"revoked, other information offline", CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_OFFLINE_REVOCATION,
       Revocation::Revoked},
      {"revoked and expired", CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_NOT_TIME_VALID, Revocation::Revoked},
      {"status unknown", CERT_TRUST_REVOCATION_STATUS_UNKNOWN, Revocation::Unknown},
      {"revocation server offline", CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION,
       Revocation::Unknown},
      {"offline alone", CERT_TRUST_IS_OFFLINE_REVOCATION, Revocation::Unknown},
      {"untrusted root (judged by WinHTTP)", CERT_TRUST_IS_UNTRUSTED_ROOT, Revocation::Good},
      {"wrong usage (judged by WinHTTP)", CERT_TRUST_IS_NOT_VALID_FOR_USAGE, Revocation::Good},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::win32::revocation_of(c.status), c.answer) << c.name;
  }
}

// The user's logon goes to a proxy the settings name, here through the configuration script at
// the address they give: the 407 is answered (the proxy is asked again). A proxy that automatic
// detection found gets none; Wine cannot show that one (with detection on and no WPAD answer it
// ignores the script too and goes direct).
void the_logon_goes_to_a_proxy_the_settings_name() {
  LoopServer target({}, answer(200, "direct"));
  LoopServer proxy({}, answer(407, "logon", "Proxy-Authenticate: NTLM\r\n"));
  const std::string pac =
      "function FindProxyForURL(url, host) { return 'PROXY localhost:" + std::to_string(proxy.port()) + "'; }\n";
  LoopServer script({}, answer(200, pac, "Content-Type: application/x-ns-proxy-autoconfig\r\n"));
  InternetOptions options(kDirect | kScript, "", "", script.url("/proxy.pac"));
  const auto chosen = platform::system_proxy(target.url("/x"));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_TRUE(chosen->named);
  net::Client client = net::Client::create().value();
  EXPECT_FALSE(client.get(target.url("/x")).has_value());  // Wine has no Windows logon to give
  EXPECT_GE(proxy.requests().size(), 2U) << "no logon was tried with the proxy the settings name";
  EXPECT_TRUE(target.requests().empty());
}

// Without a settings record Windows (and Wine) report automatic detection on; with no WPAD
// answer to be had, the request goes direct.
void without_settings_requests_go_direct() {
  LoopServer target({}, answer(200, "direct"));
  net::Client client = net::Client::create().value();
  auto response = client.get(target.url("/x"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(drain(*response).body, "direct");
}

// One test, so that no two of these change the user's settings at the same time.
TEST(WinHttpProxy, TheInternetOptionsChooseTheProxy) {
  {
    SCOPED_TRACE("no settings");
    without_settings_requests_go_direct();
  }
  {
    SCOPED_TRACE("configuration script");
    configuration_script_chooses_the_proxy_per_address_and_the_probe_goes_direct();
  }
  {
    SCOPED_TRACE("fixed proxy");
    the_fixed_proxy_is_honoured();
  }
  {
    SCOPED_TRACE("proxy logon");
    a_logon_that_cannot_be_given_ends_without_a_loop();
  }
  {
    SCOPED_TRACE("logon for a named proxy");
    the_logon_goes_to_a_proxy_the_settings_name();
  }
}

}  // namespace
}  // namespace kp::wintest
