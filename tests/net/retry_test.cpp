/*
 * Tests the retry schedule, the reading of Retry-After and the loop in get_with_retry that joins
 * them. The pure functions retry_wait, retry_after_wait and wait_before_retry are checked with
 * tables of numbers. The loop runs against scripted servers, mostly with a Recorded policy whose
 * waits are noted and not slept, so request counts and waits can be compared exactly. The last two
 * tests keep the real wait, to show that it lasts as long as the server asks and ends on a stop
 * request.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "net/retry.hpp"
#include "support/closed_port.hpp"
#include "support/http_server.hpp"
#include "support/test_tls.hpp"

namespace kp::net {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using test::HttpServer;
using test::Reply;

// A policy whose randomness is fixed and whose waits are recorded instead of slept.
struct Recorded {
  RetryPolicy policy = download_retry_policy();
  std::vector<double> waits;

  // The default of 1.0 leaves the bare schedule visible: 1, 3, 9, 27 and 81 seconds.
  explicit Recorded(double random = 1.0) {
    policy.random_factor = [random] { return random; };
    // The lambda holds this, so a copied or moved Recorded would still write to the first object's
    // waits. The object has to stay in place while its policy is used. Returning true tells the
    // loop that the wait was completed and the next request may go out.
    policy.wait = [this](Seconds duration, std::stop_token) {
      waits.push_back(duration.count());
      return true;
    };
  }
};

Client make_client(ClientOptions options = {}) { return Client::create(std::move(options)).value(); }

TEST(RetryWait, GrowsByTheFactorTimesTheRandomFactorUpToTheCap) {
  const RetryPolicy policy = download_retry_policy();
  EXPECT_EQ(policy.max_retries, 5);
  struct Case {
    int retry;
    double random;
    double expected;
  };
  // The wait is the random factor times 3 to the power of retry - 1, capped at 1800 s. Retry 3
  // with 0.5 gives 9 × 0.5 = 4.5; retry 7 with 2.5 would give 729 × 2.5 = 1822.5 and is cut to
  // 1800. Retry 40 checks that a huge power still ends at the cap.
  const Case cases[] = {
      {1, 1.0, 1.0},   {2, 1.0, 3.0},   {3, 1.0, 9.0},     {4, 1.0, 27.0},  {5, 1.0, 81.0},
      {1, 0.0, 0.0},   {3, 0.5, 4.5},   {5, 2.999, 242.919}, {7, 2.5, 1800.0}, {40, 2.0, 1800.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(retry_wait(policy, c.retry, c.random).count(), c.expected, 1e-9) << c.retry << " × " << c.random;
  }
  RetryPolicy low_cap = policy;
  // Retry 3 would wait 9 × 2 = 18 s, so the cap has to apply after the random factor.
  low_cap.max_interval = Seconds(10.0);
  EXPECT_DOUBLE_EQ(retry_wait(low_cap, 3, 2.0).count(), 10.0);
}

TEST(RetryWait, TheRealRandomFactorStaysInItsRange) {
  const RetryPolicy policy = download_retry_policy();
  // The range is half open: 0 may come up, 3 may not.
  for (int i = 0; i < 1000; ++i) {
    const double r = policy.random_factor();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 3.0);
  }
}

TEST(GetWithRetry, SixRequestsAtMostAndTheLastResponseIsReturned) {
  struct Case {
    const char* name;
    int failures;
    int expected_status;
  };
  for (const Case& c : {Case{"503 x5 then 200", 5, 200}, Case{"503 x6", 6, 503}}) {
    std::vector<Reply> script(static_cast<std::size_t>(c.failures), Reply::text(503, "busy"));
    // With six failures this reply is left over. It would answer a seventh request with 200, so
    // one retry too many would change the status as well as the count.
    script.push_back(Reply::text(200, "installer"));
    HttpServer server(script);
    Client client = make_client();
    Recorded recorded(2.0);

    auto response = get_with_retry(client, server.url("/file"), recorded.policy);
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().text;
    EXPECT_EQ(response->status(), c.expected_status) << c.name;
    EXPECT_EQ(server.request_count(), 6u) << c.name;
    // The factor of 2 doubles the schedule: 2, 6, 18, 54, 162. Five waits lie between six
    // requests, and none follows the last, whose 503 is returned as a response and not as an
    // error.
    EXPECT_EQ(recorded.waits, (std::vector<double>{2, 6, 18, 54, 162})) << c.name;
  }
}

TEST(GetWithRetry, TransientStatusesAreRetriedAndOthersAreFinal) {
  struct Case {
    int status;
    bool transient;
  };
  // 599 and 600 mark the upper edge of the range that is retried; 409 shows that a 4xx status is
  // final unless it is one such as 408 or 429.
  const Case cases[] = {{408, true},  {429, true},  {500, true},  {503, true},  {599, true},
                        {200, false}, {404, false}, {400, false}, {409, false}, {600, false}};
  for (const Case& c : cases) {
    HttpServer server({Reply::text(c.status, "first"), Reply::text(200, "second")});
    Client client = make_client();
    Recorded recorded;
    auto response = get_with_retry(client, server.url(), recorded.policy);
    ASSERT_TRUE(response.has_value()) << c.status;
    EXPECT_EQ(response->status(), c.transient ? 200 : c.status) << c.status;
    EXPECT_EQ(server.request_count(), c.transient ? 2u : 1u) << c.status;
  }
}

TEST(GetWithRetry, TransientFailuresAreRetriedAndTlsFailureIsFinal) {
  // The short stall limit keeps the time-out case below quick. No authority is configured, which
  // the last block needs for its TLS failure.
  Client client = make_client({.stall_timeout = 300ms});
  {
    test::ClosedPort refused;
    Recorded recorded;
    // Two retries make three attempts, with a wait before the second and the third. When they run
    // out, the last error is returned.
    recorded.policy.max_retries = 2;
    auto response = get_with_retry(client, refused.url(), recorded.policy);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, NetErrorKind::Connect);
    EXPECT_EQ(recorded.waits.size(), 2u) << "refused connection";
  }
  struct Case {
    const char* name;
    Reply first;
  };
  const Case cases[] = {
      {"time-out", Reply::stalled()},
      {"cut before the headers were complete", Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Le"}},
      {"closed without an answer", Reply{.raw = ""}},
  };
  for (const Case& c : cases) {
    HttpServer server({c.first, Reply::text(200, "ok")});
    Recorded recorded;
    auto response = get_with_retry(client, server.url(), recorded.policy);
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().text;
    EXPECT_EQ(response->status(), 200) << c.name;
    EXPECT_EQ(server.request_count(), 2u) << c.name;
    EXPECT_EQ(recorded.waits.size(), 1u) << c.name;
  }
  {
    // A connection reset during the handshake counts as transient, unlike a certificate that fails
    // verification, so the second handshake gets its chance.
    HttpServer resetting({Reply::text(200, "ok")}, {.tls = true, .reset_handshakes = 1});
    Client trusting = make_client({.ca_file = test::TestTls::instance().ca_file().string()});
    Recorded recorded;
    auto response = get_with_retry(trusting, resetting.url(), recorded.policy);
    ASSERT_TRUE(response.has_value()) << "handshake reset: " << response.error().text;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(recorded.waits.size(), 1u) << "handshake reset";
  }
  {
    // Headers that never end: the client's limit ends the first request, and no other is made.
    std::string endless = "HTTP/1.1 200 OK\r\n";
    // Each line is 114 to 117 bytes long, so the headers come to about 467 kB, and no blank line
    // ever ends them.
    for (int i = 0; i < 4000; ++i) endless += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'a') + "\r\n";
    HttpServer server({Reply{.raw = endless}, Reply::text(200, "ok")});
    Recorded recorded;
    auto response = get_with_retry(client, server.url(), recorded.policy);
    ASSERT_FALSE(response.has_value()) << "endless headers";
    EXPECT_EQ(server.request_count(), 1u) << response.error().text;
    EXPECT_TRUE(recorded.waits.empty()) << "endless headers";
  }
  {
    HttpServer untrusted({Reply::text(200, "ok")}, {.tls = true});
    Recorded recorded;
    auto response = get_with_retry(client, untrusted.url(), recorded.policy);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, NetErrorKind::Tls);
    EXPECT_TRUE(recorded.waits.empty()) << "TLS failure";
  }
}

TEST(RetryAfter, SecondsAndTheThreeHttpDateFormsAreRead) {
  // Sun, 06 Nov 1994 08:49:37 GMT, and a "now" 37 seconds before it.
  const auto now = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min;
  struct Case {
    const char* value;
    std::optional<double> seconds;
  };
  // Year 99999 is held at the start of year 9999, and dates before now give a wait of zero. A sign
  // or a fraction makes the number invalid, as do 31 February and hour 25; these return no value,
  // which differs from a wait of zero.
  const Case cases[] = {
      {"120", 120.0},
      {" 0 ", 0.0},
      {"99999999999", 99999999999.0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 37.0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 37.0},
      {"Sun Nov  6 08:49:37 1994", 37.0},
      {"Sun, 06 Nov 1994 08:48:00 GMT", 0.0},  // in the past: no wait asked for
      // Beyond the years the system clock's nanoseconds hold (1678 to 2262), and beyond 9999.
      {"Wed, 01 Jan 3000 00:00:00 GMT", Seconds(std::chrono::sys_days(std::chrono::year(3000) / 1 / 1) - now).count()},
      {"Sat, 01 Jan 1600 00:00:00 GMT", 0.0},
      {"Fri, 01 Jan 99999 00:00:00 GMT", Seconds(std::chrono::sys_days(std::chrono::year(9999) / 1 / 1) - now).count()},
      {"Mon, 01 Jan 0 00:00:00 GMT", 0.0},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto wait = retry_after_wait(c.value, now);
    // The presence check has to come first, because c.seconds is dereferenced whenever a wait was
    // returned.
    ASSERT_EQ(wait.has_value(), c.seconds.has_value()) << c.value;
    if (wait) {
      EXPECT_DOUBLE_EQ(wait->count(), *c.seconds) << c.value;
    }
  }
}

TEST(RetryAfter, LengthensThePolicyWaitOnlyFor429And503AndNeverPastTheCap) {
  const RetryPolicy policy = download_retry_policy();
  const auto now = std::chrono::system_clock::now();
  struct Case {
    int status;
    std::optional<std::string_view> retry_after;
    double policy_wait;
    double expected;
  };
  // For 429 and 503 the result is the longer of the two waits, capped at 1800 s: 10 against 2
  // gives 10, 1 against 2 gives 2, and 7200 gives 1800. For other statuses, and for a missing or
  // unreadable header, the policy's wait stands.
  const Case cases[] = {
      {503, "10", 2.0, 10.0},     {429, "10", 2.0, 10.0},     {503, "1", 2.0, 2.0},  // the schedule stays the floor
      {500, "10", 2.0, 2.0},      {408, "10", 2.0, 2.0},      {503, std::nullopt, 2.0, 2.0},
      {503, "junk", 2.0, 2.0},    {503, "7200", 2.0, 1800.0}, {429, "99999999999", 81.0, 1800.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(wait_before_retry(policy, Seconds(c.policy_wait), c.status, c.retry_after, now).count(),
                     c.expected)
        << c.status << " " << c.retry_after.value_or("(none)");
  }
}

TEST(GetWithRetry, RetryAfterOfA503DelaysTheNextRequest) {
  HttpServer server({Reply{.status = 503, .headers = {{"Retry-After", "2"}}, .body = "busy"}, Reply::text(200, "ok")});
  Client client = make_client();
  RetryPolicy policy = download_retry_policy();  // the real wait
  policy.random_factor = [] { return 0.1; };     // the schedule alone would wait 0.1 s
  const auto started = std::chrono::steady_clock::now();
  auto response = get_with_retry(client, server.url(), policy);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_GE(elapsed, 2s);
}

TEST(GetWithRetry, AStopRequestEndsTheWaitAtOnce) {
  HttpServer server({Reply::text(503, "busy")});
  Client client = make_client();
  RetryPolicy policy = download_retry_policy();  // the real wait
  // 600 s times a factor of 1.0 makes the first wait so long that only the stop request can end
  // the test in time.
  policy.base_interval = Seconds(600.0);
  policy.random_factor = [] { return 1.0; };
  std::stop_source stop;
  std::jthread stopper([&] {
    // Waiting for the request and then 100 ms more gives the client time to receive the 503 and
    // enter its wait. If no request arrives within 20 s, the stop is still sent, so the test does
    // not hang.
    if (server.wait_for_requests(1, 20s)) std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });

  const auto started = std::chrono::steady_clock::now();
  auto response = get_with_retry(client, server.url(), policy, stop.get_token());
  ASSERT_FALSE(response.has_value());
  // The result is the stop and not the 503 received before it, so a caller can tell a cancelled
  // download from a busy server.
  EXPECT_EQ(response.error().kind, NetErrorKind::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // far below the 600 s wait
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace kp::net
