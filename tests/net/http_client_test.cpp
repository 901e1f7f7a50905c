/*
 * Drives Client end to end against scripted HttpServer instances and checks the response or the
 * NetErrorKind that comes back. A test queues replies, builds a client with make_client and sends
 * its requests; scripted replies are used up in order, so the order of requests must match the
 * script, while a fallback reply answers where the script is empty. Bodies are pulled through
 * next_chunk, often by drain, which keeps the bytes, the chunk sizes and the final error together.
 * Log lines are collected in one process-wide list under a mutex. The last test calls the redirect
 * helpers directly, without a server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/log.hpp"
#include "net/http_client.hpp"
#include "net/transfer.hpp"
#include "support/closed_port.hpp"
#include "support/http_server.hpp"
#include "support/proxy_env.hpp"
#include "support/test_tls.hpp"

namespace kp::net {
namespace {

using namespace std::chrono_literals;
using test::Framing;
using test::HttpServer;
using test::Reply;

// The log's lines, for the DEBUG reasons of failed transfers.
std::mutex log_lock;
// Guarded by log_lock. Lines are only added, so a search also sees those of requests made earlier
// in the same process.
std::vector<std::string> log_lines;
// Copies the view into an owned string, so a stored line does not depend on the caller's buffer.
void capture_line(std::string_view line) {
  std::lock_guard guard(log_lock);
  log_lines.emplace_back(line);
}
// Both the text and the net module's name must stand in the same line; the same words logged by
// another module do not count.
bool logged_line_with(std::string_view text) {
  std::lock_guard guard(log_lock);
  return std::ranges::any_of(log_lines, [&](const std::string& line) {
    return line.find(text) != std::string::npos && line.find("kestrelpix_installer::net") != std::string::npos;
  });
}

// Moves the client out of the result, so the caller owns it. The check is an EXPECT because the
// ASSERT macros return without a value and do not compile in a function that returns one.
Client make_client(ClientOptions options = {}) {
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Reads the whole body, recording the size of every chunk; the error when a read fails.
struct Drained {
  // Keeps what arrived before a failure too, so tests can check the partial body of a broken
  // transfer.
  std::string body;
  std::vector<std::size_t> sizes;
  std::optional<NetError> error;
};
// Each read has three outcomes: an error, an empty optional for the end of the body, or a chunk.
// Only the error fills out.error, so a caller can tell a clean end from a broken one, whatever the
// body holds.
Drained drain(Response& response, std::stop_token stop = {}) {
  Drained out;
  for (;;) {
    auto chunk = response.next_chunk(stop);
    if (!chunk) {
      out.error = chunk.error();
      return out;
    }
    if (!*chunk) return out;
    out.sizes.push_back((*chunk)->size());
    out.body.append(**chunk);
  }
}

TEST(Client, ChunksArriveOneByOneAndAddUpToTheBody) {
  Reply reply = Reply::text(200, std::string(400, 'a') + std::string(400, 'b') + std::string(200, 'c'));
  // Two pieces of 400 leave 200 of the 1000 bytes for a last one. The 100 ms pauses keep the
  // pieces apart; sent back to back, they could arrive in one read and the sizes checked below
  // would no longer hold.
  reply.pieces = {400, 400};
  reply.piece_delay = 100ms;
  HttpServer server({reply});
  Client client = make_client();

  auto response = client.get(server.url("/installer"));
  // The operands after << are evaluated only when the assertion fails, so error() is read only
  // when there is an error. The other checks here that print an error's text rely on this too.
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 200);
  const Drained got = drain(*response);
  EXPECT_FALSE(got.error.has_value());
  EXPECT_EQ(got.sizes, (std::vector<std::size_t>{400, 400, 200}));
  EXPECT_EQ(got.body, reply.body);
  // A finished body keeps reporting its end.
  auto again = response->next_chunk();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST(Client, LargeFastBodyIsHandedOutInBoundedChunksWithEveryByteInOrder) {
  Reply reply;
  // 16,777,223 bytes: with chunks of at most 65,536 bytes this takes at least 257 reads, and the 7
  // extra bytes make sure the total is no multiple of the chunk limit.
  reply.generated_size = 16 * 1024 * 1024 + 7;
  HttpServer server({reply});
  Client client = make_client();

  auto response = client.get(server.url());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  ASSERT_EQ(response->content_length(), reply.generated_size);
  std::uint64_t offset = 0;
  std::size_t largest = 0;
  std::size_t mismatches = 0;
  for (;;) {
    auto chunk = response->next_chunk();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().text;
    if (!*chunk) break;
    largest = std::max(largest, (*chunk)->size());
    // Mismatches are counted rather than checked one by one, so a shifted body gives one failure
    // instead of millions. The offset runs on across chunks, which is what exposes lost, repeated
    // or reordered bytes, and it doubles as the total length.
    for (const char byte : **chunk) mismatches += byte != test::pattern_byte(offset++) ? 1 : 0;
  }
  EXPECT_EQ(offset, reply.generated_size);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_LE(largest, 64u * 1024u);  // never the whole body at once
}

TEST(Client, ContentLengthOnlyWhenDeclaredAndNeverForChunked) {
  struct Case {
    const char* name;
    Framing framing;
    test::Headers extra;
    std::optional<std::uint64_t> expected;
  };
  // In the third row the body is chunked and also carries a Content-Length of 11. The chunked
  // framing wins: the length must come back empty although the number happens to be right.
  const Case cases[] = {
      {"declared", Framing::ContentLength, {}, 11},
      {"chunked", Framing::Chunked, {}, std::nullopt},
      {"chunked with a stray length", Framing::Chunked, {{"Content-Length", "11"}}, std::nullopt},
      {"delimited by close", Framing::UntilClose, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    Reply reply = Reply::text(200, "hello world");
    reply.framing = c.framing;
    reply.headers.insert(reply.headers.end(), c.extra.begin(), c.extra.end());
    HttpServer server({reply});
    Client client = make_client();
    auto response = client.get(server.url());
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().text;
    EXPECT_EQ(response->content_length(), c.expected) << c.name;
    // The odd capitals check that header names are matched without regard to case.
    EXPECT_EQ(response->header("content-TYPE"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(response->content_type(), "text/plain; charset=utf-8") << c.name;
    EXPECT_FALSE(response->header("X-Absent").has_value()) << c.name;
    EXPECT_EQ(drain(*response).body, "hello world") << c.name;
  }
}

TEST(Client, ABodyCutShortIsAFailedReadNeverACleanEnd) {
  struct Case {
    const char* name;
    Framing framing;
  };
  for (const Case& c : {Case{"declared length", Framing::ContentLength}, Case{"chunked", Framing::Chunked}}) {
    Reply reply = Reply::text(200, std::string(1000, 'x'));
    reply.framing = c.framing;
    reply.pieces = {300};
    // The server promises 1000 bytes and drops the connection after 500. With a declared length
    // the missing bytes give the cut away; with chunked framing it is the missing final chunk.
    reply.cut_after = 500;
    HttpServer server({reply});
    Client client = make_client();
    auto response = client.get(server.url());
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().text;
    const Drained got = drain(*response);
    ASSERT_TRUE(got.error.has_value()) << c.name << " ended cleanly after " << got.body.size() << " bytes";
    EXPECT_EQ(got.error->kind, NetErrorKind::Closed) << c.name << ": " << got.error->text;
    // Only an upper bound, since the number of bytes handed out before the break is noticed may
    // vary.
    EXPECT_LE(got.body.size(), 500u) << c.name;
    // The failure stays.
    auto again = response->next_chunk();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, NetErrorKind::Closed);
  }
}

// Each failure also says why at DEBUG: which limit struck, after how many bytes of the body.
TEST(Client, SilenceLongerThanTheStallTimeoutIsATimeout) {
  // The sink has to be in place before the first request, or the reason for that failure would not
  // be captured.
  log::set_line_sink_for_testing(&capture_line);
  (void)log::install();
  Reply late_body = Reply::text(200, "0123456789abcdefghij");
  // Ten of the twenty bytes are sent, then a 30 s pause far beyond the 300 ms limit. That is why
  // the log line below must name exactly 10 bytes.
  late_body.pieces = {10};
  late_body.piece_delay = 30s;
  // The first request never gets an answer, so get itself fails; the second gets its headers and
  // half a body, so the time-out shows up only while reading.
  HttpServer server({Reply::stalled(), late_body});
  ClientOptions options;
  options.stall_timeout = 300ms;
  Client client = make_client(options);

  auto silent = client.get(server.url());
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind, NetErrorKind::Timeout) << silent.error().text;
  EXPECT_TRUE(logged_line_with("Request failed: no data received for 300 ms"));

  auto response = client.get(server.url());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  const Drained got = drain(*response);
  EXPECT_EQ(got.body, "0123456789");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->kind, NetErrorKind::Timeout) << got.error->text;
  EXPECT_TRUE(logged_line_with("Body read failed after 10 bytes: no data received for 300 ms"));
}

// The connect limit holds only while connecting: a body that takes far longer than it, with
// pauses under the limit without a byte, arrives whole.
TEST(Client, ALiveTransferIsNeverHeldToTheConnectLimit) {
  Reply slow = Reply::text(200, std::string(8, 'x'));
  // Seven one-byte pieces and the remaining byte make seven pauses of 200 ms, about 1.4 s in all.
  // That is well over the 300 ms connect limit, while each pause stays under the 1 s stall limit;
  // a total_timeout of 0 sets no overall limit.
  slow.pieces = {1, 1, 1, 1, 1, 1, 1};
  slow.piece_delay = 200ms;
  HttpServer server({slow});
  Client client = make_client({.connect_timeout = 300ms, .stall_timeout = 1s, .total_timeout = 0s});
  auto response = client.get(server.url());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  const Drained got = drain(*response);
  EXPECT_FALSE(got.error.has_value()) << got.error->text;
  EXPECT_EQ(got.body, std::string(8, 'x'));
}

TEST(Client, TotalTimeoutEndsASlowTransfer) {
  Reply trickle = Reply::text(200, std::string(100, 'x'));
  // One byte every 100 ms would take about 10 s. The bytes keep coming, so it is the overall limit
  // of 500 ms that has to end this transfer; the headers arrive before that, so get still
  // succeeds.
  trickle.pieces = std::vector<std::size_t>(100, 1);
  trickle.piece_delay = 100ms;
  HttpServer server({trickle});
  ClientOptions options;
  options.total_timeout = 500ms;
  Client client = make_client(options);
  auto response = client.get(server.url());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  const Drained got = drain(*response);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->kind, NetErrorKind::Timeout) << got.error->text;
}

// A stop from another thread must end a wait that would otherwise last 30 s or forever.
TEST(Client, AStopFromAnotherThreadEndsTheWaitPromptly) {
  Reply slow = Reply::text(200, "ab");
  slow.pieces = {1};
  slow.piece_delay = 30s;
  HttpServer server({slow, Reply::stalled()});
  Client client = make_client();

  auto response = client.get(server.url());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  // Takes the one byte that is sent at once, so the next read is sure to wait in the 30 s pause.
  auto first = response->next_chunk();
  ASSERT_TRUE(first.has_value() && first->has_value());

  // The order matches the script: the first phase waits on the response already open, the second
  // sends a new request and meets the stalled reply.
  for (const char* phase : {"next_chunk", "get"}) {
    std::stop_source stop;
    // Declared after the stop source it captures by reference: at the end of each pass the jthread
    // is destroyed, and so joined, before the source goes away.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    const NetErrorKind kind = std::string_view(phase) == "get" ? client.get(server.url(), stop.get_token()).error().kind
                                                               : response->next_chunk(stop.get_token()).error().kind;
    EXPECT_EQ(kind, NetErrorKind::Stopped) << phase;
    // The stop comes after 200 ms. The bound of 10 s leaves room for a slow machine and is still
    // far below the 30 s pause.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << phase;
  }
}

TEST(Client, ConnectionFailuresAreReportedByKind) {
  test::ClosedPort closed;
  Client client = make_client();
  auto refused = client.get(closed.url());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, NetErrorKind::Connect) << refused.error().text;

  // One reply breaks off inside a header and the other closes without a byte. In both cases the
  // connection was made, so the kind is Closed and not Connect.
  HttpServer cut_headers({Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Le"}, Reply{.raw = ""}});
  for (int i = 0; i < 2; ++i) {
    auto cut = client.get(cut_headers.url());
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, NetErrorKind::Closed) << cut.error().text;
  }

  auto unsupported = client.get("ftp://127.0.0.1/file");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().kind, NetErrorKind::Other);
}

TEST(Client, TlsIsVerifiedAgainstTheConfiguredAuthority) {
  HttpServer server({Reply::text(200, "secure"), Reply::text(200, "secure")}, {.tls = true});
  Client untrusting = make_client();
  auto rejected = untrusting.get(server.url());
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().kind, NetErrorKind::Tls) << rejected.error().text;
  // Verification fails during the handshake, before any request is sent, so the server has counted
  // none and both scripted replies are still there.
  EXPECT_EQ(server.request_count(), 0u);

  Client trusting = make_client({.ca_file = test::TestTls::instance().ca_file().string()});
  auto accepted = trusting.get(server.url("/x"));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text;
  EXPECT_EQ(drain(*accepted).body, "secure");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(Client, RedirectsAreFollowedAndOnlyTheFinalResponseIsSeen) {
  HttpServer target({Reply::text(200, "final")});
  Reply moved = Reply::text(302, "moved body");
  // The target is a different server on its own port, so the client has to open a second
  // connection to follow the redirect.
  moved.headers.emplace_back("Location", target.url("/there"));
  moved.headers.emplace_back("X-Hop", "first");
  HttpServer origin({moved});
  Client client = make_client();

  auto response = client.get(origin.url("/here"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 200);
  // Headers of the redirect itself must not mix with those of the final response.
  EXPECT_FALSE(response->header("X-Hop").has_value());
  EXPECT_EQ(drain(*response).body, "final");
  ASSERT_EQ(target.request_count(), 1u);
  EXPECT_EQ(target.requests()[0].target, "/there");
}

TEST(Client, NeverRedirectsFromHttpsToHttp) {
  const std::string ca_file = test::TestTls::instance().ca_file().string();
  // These replies would make a wrongly followed redirect succeed with status 200, so the assertion
  // in the loop would notice it.
  HttpServer plain_target({Reply::text(200, "plain"), Reply::text(200, "plain")});
  auto moved_to = [](const std::string& location) {
    Reply moved = Reply::text(302, "moved");
    moved.headers.emplace_back("Location", location);
    return moved;
  };
  HttpServer secure_origin({moved_to(plain_target.url("/a"))}, {.tls = true});
  HttpServer secure_hop({moved_to(plain_target.url("/b"))}, {.tls = true});
  // The servers are built from the end of the chain backwards, because each redirect needs the URL
  // of a server that already exists.
  HttpServer plain_origin({moved_to(secure_hop.url("/hop"))});
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"https origin to http", secure_origin.url("/start")},
      {"http to https, then back to http", plain_origin.url("/start")},
  };
  // The test authority must be trusted here; otherwise the requests would fail with Tls at the
  // https server and never reach the redirect rule.
  Client client = make_client({.ca_file = ca_file});
  for (const Case& c : cases) {
    auto response = client.get(c.url);
    ASSERT_FALSE(response.has_value()) << c.name << ": followed to status " << response->status();
    EXPECT_EQ(response.error().kind, NetErrorKind::Other) << c.name << ": " << response.error().text;
    EXPECT_FALSE(is_transient(response.error())) << c.name;
  }
  // One request at the hop shows that going from http to https was followed, and that the refusal
  // came only at the step back to http.
  EXPECT_EQ(secure_hop.request_count(), 1u);
  EXPECT_EQ(plain_target.request_count(), 0u);
}

TEST(Client, GoesThroughTheEnvironmentsProxyUnlessDirect) {
  HttpServer proxy({}, {.fallback = Reply::text(200, "via proxy")});
  HttpServer target({}, {.fallback = Reply::text(200, "direct")});
  // Must outlive both passes of the loop, so that the direct client also runs with the proxy set
  // and has something to ignore.
  test::ProxyEnvironment proxied(proxy.url(""));
  for (const bool direct : {false, true}) {
    Client client = make_client({.direct = direct});
    auto response = client.get(target.url("/x"));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(drain(*response).body, direct ? "direct" : "via proxy") << "direct: " << direct;
  }
  ASSERT_EQ(proxy.request_count(), 1u);
  // A plain http request through a proxy names the absolute URL in its request line, not just the
  // path.
  EXPECT_EQ(proxy.requests()[0].target, target.url("/x"));
  EXPECT_EQ(target.request_count(), 1u);
}

TEST(Client, SendsAPlainGetWithoutCustomHeaders) {
  HttpServer server({Reply::text(204, "")});
  Client client = make_client();
  auto response = client.get(server.url("/user_uid?x=1"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 204);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/user_uid?x=1");
  // An allow list: any further header, such as a User-Agent, fails the test.
  for (const auto& [name, value] : request.headers) {
    EXPECT_TRUE(name == "Host" || name == "Accept") << name << ": " << value;
  }
}

TEST(Client, AProxyLogonThatCannotBeGivenIsAFinalFailure) {
  // Basic asks for a password the program does not have; without a Windows logon to offer,
  // Negotiate cannot be answered here either. Either way: failed, not retried, not looped.
  for (const char* offered : {"Basic realm=\"corp\"", "Negotiate"}) {
    Reply logon = Reply::text(407, "logon");
    logon.headers.emplace_back("Proxy-Authenticate", offered);
    HttpServer proxy({}, {.fallback = logon});
    test::ProxyEnvironment proxied(proxy.url(""));
    Client client = make_client();
    // The .invalid domain is reserved and does not resolve, so the request can only get an answer
    // by way of the proxy.
    auto response = client.get("http://example.invalid/file");
    ASSERT_FALSE(response.has_value()) << offered << ": status " << response->status();
    EXPECT_EQ(response.error().kind, NetErrorKind::Other) << response.error().text;
    EXPECT_NE(response.error().text.find("logon"), std::string::npos) << response.error().text;
    EXPECT_EQ(proxy.request_count(), 1u) << offered;
  }
}

TEST(Client, PostsTheBodyWithTheGivenHeaders) {
  HttpServer server({Reply::text(200, "taken")});
  Client client = make_client();
  const std::string body(100'000, 'e');  // large enough that a client might ask to continue first
  auto response = client.send(
      Request{.method = "POST", .url = server.url("/api/13/envelope/"), .headers = {{"X-Test", "yes"}}, .body = body});
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 200);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("X-Test"), "yes");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
  // An Expect header would make the client hold the body back until the server sends an interim
  // answer.
  EXPECT_FALSE(request.header("Expect").has_value());
}

TEST(RedirectRules, LocationsResolveAgainstTheAddressThatAnswered) {
  struct Case {
    const char* base;
    const char* location;
    const char* expected;
  };
  const Case cases[] = {
      {"https://a.example/dir/file?q=1", "https://b.example/x", "https://b.example/x"},
      {"https://a.example/dir/file?q=1", "//c.example/y", "https://c.example/y"},
      {"https://a.example:8443/dir/file?q=1", "/root", "https://a.example:8443/root"},
      {"https://a.example/dir/file?q=1", "other?z=2", "https://a.example/dir/other?z=2"},
      {"https://a.example/dir/file?q=1", "?z=2", "https://a.example/dir/file?z=2"},
      {"https://a.example", "file", "https://a.example/file"},
      {"http://a.example/d/", "/x?next=http://elsewhere/", "http://a.example/x?next=http://elsewhere/"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_location(c.base, c.location), c.expected) << c.location;
  // Schemes are compared without regard to case, and a move up to https is allowed while one down
  // to http is not.
  EXPECT_TRUE(redirect_allowed("http://a/", "https://b/"));
  EXPECT_TRUE(redirect_allowed("http://a/", "HTTP://b/"));
  EXPECT_FALSE(redirect_allowed("https://a/", "http://b/"));
  EXPECT_FALSE(redirect_allowed("http://a/", "ftp://b/"));
  // 307 repeats a POST as it was, whereas 302 and 303 do not; a GET stays a GET after a 301.
  EXPECT_TRUE(redirect_keeps_method(307, "POST"));
  EXPECT_FALSE(redirect_keeps_method(302, "POST"));
  EXPECT_FALSE(redirect_keeps_method(303, "POST"));
  EXPECT_TRUE(redirect_keeps_method(301, "GET"));
}

}  // namespace
}  // namespace kp::net
