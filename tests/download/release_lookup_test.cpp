#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/log.hpp"
#include "download/release_lookup.hpp"
#include "kestrelpix/config.hpp"
#include "support/closed_port.hpp"
#include "support/fresh_state.hpp"
#include "support/http_server.hpp"
#include "support/proxy_env.hpp"
#include "support/test_tls.hpp"

namespace kp {
namespace {

using namespace std::chrono_literals;
using test::ClosedPort;
using test::Framing;
using test::HttpServer;
using test::Reply;

// A complete record; tests that get its windows text back know that the lookup went all the way
// through.
constexpr const char* kRecord = R"({"windows":"https://dl.test/setup.exe","macIntel":"i","macM1":"a"})";

// Every line the log writes, for the tests that check what is logged.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
// The view is copied into a string because the log's buffer need not outlive the call; the lock
// covers writers on other threads.
void capture_line(std::string_view line) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(line);
}
// The order matters: the cells are reset first so that install can succeed again, and the sink is
// in place before the log starts. Lines captured earlier stay in g_lines.
void install_log_capture() {
  test::reset_write_once_cells();  // a fresh log, and the lookup address not built yet
  kp::log::set_line_sink_for_testing(&capture_line);
  EXPECT_TRUE(kp::log::install().has_value());
}
std::vector<std::string> logged_lines() {
  std::lock_guard lock(g_lines_mutex);
  return g_lines;
}

// Settings that look up at `release` and probe where nothing listens (unless told otherwise).
struct Endpoints {
  // Holds a port with no listener for as long as the settings are in use, so the probe fails and
  // the lookup goes on even if a real product runs on this machine.
  ClosedPort no_product;
  LookupSettings settings;

  explicit Endpoints(const std::string& base_url) {
    settings.base_url = base_url;
    settings.probe_url = no_product.url("/user_uid");
  }
};

TEST(ReleaseLookup, TheRecordOrItsStatusDecidesTheOutcome) {
  struct Case {
    const char* name;
    Reply reply;
    std::expected<std::string, InstallerError> expected;
  };
  // The single byte E9 is é in ISO-8859-1 but not valid UTF-8 by itself. The lookup has to convert
  // it by the declared charset, giving the two bytes C3 A9 expected below.
  Reply chunked_latin1 = Reply::text(200, "{\"windows\":\"caf\xE9\",\"macIntel\":\"\",\"macM1\":\"\"}",
                                     "application/json; charset=iso-8859-1");
  chunked_latin1.framing = Framing::Chunked;
  // The first two pieces hold 5 bytes each and the rest follows, so the text has to be joined
  // before it is decoded and parsed.
  chunked_latin1.pieces = {5, 5};
  Reply too_long = Reply::text(200, "");
  // 1,048,577 bytes, one more than the 1 MiB limit for a record.
  too_long.generated_size = 1024 * 1024 + 1;
  const Case cases[] = {
      {"other order and another member",
       Reply::text(200, R"({"macM1":"a","windows":"https://dl.test/w.exe","macIntel":"i","channel":"stable"})"),
       "https://dl.test/w.exe"},
      {"status not examined", Reply::text(500, kRecord), "https://dl.test/setup.exe"},
      {"charset of the reply, chunked", chunked_latin1, "caf\xC3\xA9"},
      {"macM1 missing", Reply::text(200, R"({"windows":"w","macIntel":"i"})"),
       std::unexpected(InstallerError::Serialization)},
      {"windows null", Reply::text(200, R"({"windows":null,"macIntel":"i","macM1":"a"})"),
       std::unexpected(InstallerError::Serialization)},
      {"windows twice", Reply::text(200, R"({"windows":"w","windows":"w","macIntel":"i","macM1":"a"})"),
       std::unexpected(InstallerError::Serialization)},
      {"a second value", Reply::text(200, std::string(kRecord) + " 1"), std::unexpected(InstallerError::Serialization)},
      {"500 with an error page", Reply::text(500, "<h1>Internal Server Error</h1>", "text/html"),
       std::unexpected(InstallerError::Serialization)},
      {"longer than any record", too_long, std::unexpected(InstallerError::Serialization)},
  };
  // A fresh server per case keeps the request count at exactly 1, which also shows that a bad
  // record is not asked for again.
  for (const Case& c : cases) {
    HttpServer release({c.reply});
    Endpoints endpoints(release.url("/downloader/latest/"));
    EXPECT_EQ(fetch_installer_url(endpoints.settings), c.expected) << c.name;
    // Fatal, because the next line reads element 0 and needs at least one request.
    ASSERT_EQ(release.request_count(), 1u) << c.name;
    const auto request = release.requests()[0];
    EXPECT_EQ(request.method, "GET") << c.name;
    EXPECT_EQ(request.target, "/downloader/latest/?dev=false") << c.name;
  }
}

TEST(ReleaseLookup, AFailedRequestOrBodyReadIsNetwork) {
  {
    ClosedPort unreachable;
    Endpoints endpoints(unreachable.url("/latest/"));
    EXPECT_EQ(fetch_installer_url(endpoints.settings), std::unexpected(InstallerError::Network)) << "unreachable";
  }
  struct Case {
    const char* name;
    Reply reply;
  };
  Reply cut = Reply::text(200, kRecord);
  // The first 12 bytes are {"windows":" so the peer closes inside the first value. The outcome is
  // Network, not Serialization: an incomplete body counts as a failed transfer and not as a bad
  // record.
  cut.cut_after = 12;
  const Case cases[] = {{"silent peer", Reply::stalled()}, {"body cut short", cut}};
  for (const Case& c : cases) {
    HttpServer release({c.reply});
    Endpoints endpoints(release.url("/"));
    // Shortens the wait for the silent peer; the second case ends through the early close instead.
    endpoints.settings.lookup_options.stall_timeout = 300ms;
    EXPECT_EQ(fetch_installer_url(endpoints.settings), std::unexpected(InstallerError::Network)) << c.name;
    EXPECT_EQ(release.request_count(), 1u) << c.name;
  }
}

TEST(ReleaseLookup, TheReleaseEndpointsCertificateMustBeTrusted) {
  // Two replies are queued, though the first lookup uses none: it fails in the handshake, before a
  // request is sent.
  HttpServer release({Reply::text(200, kRecord), Reply::text(200, kRecord)}, {.tls = true});
  Endpoints endpoints(release.url("/"));
  EXPECT_EQ(fetch_installer_url(endpoints.settings), std::unexpected(InstallerError::Network));
  EXPECT_EQ(release.request_count(), 0u);

  // The same server and settings now succeed, so the missing authority was the sole cause of the
  // first failure.
  endpoints.settings.lookup_options.ca_file = test::TestTls::instance().ca_file().string();
  EXPECT_EQ(fetch_installer_url(endpoints.settings), "https://dl.test/setup.exe");
}

// A record fetched over https may name only an https installer; over http (tests, demos on
// loopback) any address is taken as before.
TEST(ReleaseLookup, AnHttpsRecordNamingAPlainInstallerAddressIsInvalid) {
  const std::string plain = R"({"windows":"http://dl.test/setup.exe","macIntel":"i","macM1":"a"})";
  const std::string upper = R"({"windows":"HTTPS://dl.test/setup.exe","macIntel":"i","macM1":"a"})";
  HttpServer secure({Reply::text(200, plain), Reply::text(200, upper)}, {.tls = true});
  Endpoints over_tls(secure.url("/"));
  over_tls.settings.lookup_options.ca_file = test::TestTls::instance().ca_file().string();
  EXPECT_EQ(fetch_installer_url(over_tls.settings), std::unexpected(InstallerError::Serialization));
  EXPECT_EQ(fetch_installer_url(over_tls.settings), "HTTPS://dl.test/setup.exe");

  HttpServer clear({Reply::text(200, plain)});
  Endpoints over_http(clear.url("/"));
  EXPECT_EQ(fetch_installer_url(over_http.settings), "http://dl.test/setup.exe");
}

TEST(ReleaseLookup, AnyAnswerOnTheProductPortMeansTheProductIsRunning) {
  // The port is fixed because the default settings probe it, so it must be free on the machine
  // that runs this test. The 404 shows that the status plays no part: an answer is enough.
  HttpServer product({Reply::text(404, "not here")}, {.port = 43936});
  HttpServer release({Reply::text(200, kRecord)});
  LookupSettings settings;  // the real probe address
  settings.base_url = release.url("/");
  EXPECT_EQ(fetch_installer_url(settings), std::unexpected(InstallerError::KestrelpixRunning));
  // With the product running, the lookup stops before it contacts the release server.
  EXPECT_EQ(release.request_count(), 0u);
  ASSERT_EQ(product.request_count(), 1u);
  EXPECT_EQ(product.requests()[0].method, "GET");
  EXPECT_EQ(product.requests()[0].target, "/user_uid");
}

TEST(ReleaseLookup, TheProbeGoesStraightToLoopbackAndTheLookupThroughTheProxy) {
  {
    // If the probe honoured the proxy settings it would fail here and the product would seem
    // absent; KestrelpixRunning proves that it went direct.
    ClosedPort dead_proxy;
    test::ProxyEnvironment proxied(dead_proxy.url(""));
    HttpServer product({Reply::text(200, "uid")});
    LookupSettings settings;
    // Names under .invalid never resolve, so this address can be reached only through a proxy.
    settings.base_url = "http://release.invalid/latest/";
    settings.probe_url = product.url("/user_uid");
    EXPECT_EQ(fetch_installer_url(settings), std::unexpected(InstallerError::KestrelpixRunning));
    EXPECT_EQ(product.request_count(), 1u);
  }
  {
    // A proxy that answers everything with a record: only the lookup may reach it.
    HttpServer proxy({}, {.fallback = Reply::text(200, kRecord)});
    test::ProxyEnvironment proxied(proxy.url(""));
    // Had the probe used the proxy, it would have got an answer and ended as KestrelpixRunning.
    ClosedPort no_product;
    LookupSettings settings;
    settings.base_url = "http://release.invalid/latest/";
    settings.probe_url = no_product.url("/user_uid");
    EXPECT_EQ(fetch_installer_url(settings), "https://dl.test/setup.exe");
    ASSERT_EQ(proxy.request_count(), 1u);
    // A proxied plain HTTP request carries the whole address in its request line, which proves the
    // route.
    EXPECT_EQ(proxy.requests()[0].target, "http://release.invalid/latest/?dev=false");
  }
}

// The probe counts as answered once a response has been read to its end, whatever its status or
// length. Silence, a cut body or a close without a response all count as not running, and the
// lookup then proceeds.
TEST(ReleaseLookup, AProbeWithoutAReadableAnswerMeansNotRunning) {
  struct Case {
    const char* name;
    Reply probe_reply;
    bool running;
  };
  Reply cut = Reply::text(200, "uid-0123456789");
  // Only "uid" of the 14 bytes arrives, so the headers are fine but reading the body fails.
  cut.cut_after = 3;
  Reply empty_chunked = Reply::text(200, "");
  // A chunked body with no data still has an explicit end, so it is a full answer and means
  // running.
  empty_chunked.framing = Framing::Chunked;
  const Case cases[] = {
      {"an empty chunked body", empty_chunked, true},
      {"a server error page", Reply::text(503, "down"), true},
      {"silent", Reply::stalled(), false},
      {"body cut short", cut, false},
      {"closed without an answer", Reply{.raw = ""}, false},
  };
  for (const Case& c : cases) {
    HttpServer probe({c.probe_reply});
    HttpServer release({Reply::text(200, kRecord)});
    LookupSettings settings;
    settings.base_url = release.url("/");
    settings.probe_url = probe.url("/user_uid");
    // Limits the silent case to 300 ms; the release lookup keeps its default options.
    settings.probe_options.stall_timeout = 300ms;
    const auto result = fetch_installer_url(settings);
    if (c.running) {
      EXPECT_EQ(result, std::unexpected(InstallerError::KestrelpixRunning)) << c.name;
    } else {
      EXPECT_EQ(result, "https://dl.test/setup.exe") << c.name;
    }
    // One request in each case: a failed probe is not repeated.
    EXPECT_EQ(probe.request_count(), 1u) << c.name;
    EXPECT_EQ(release.request_count(), c.running ? 0u : 1u) << c.name;
  }
}

TEST(ReleaseLookup, AStopRequestEndsItPromptly) {
  HttpServer release({Reply::stalled()});
  Endpoints endpoints(release.url("/"));
  std::stop_source stop;
  std::jthread stopper([&] {
    // Waits until the server has the request, so the stop interrupts a lookup in progress and not
    // one that has yet to begin.
    release.wait_for_requests(1, 20s);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_installer_url(endpoints.settings, stop.get_token()), std::unexpected(InstallerError::Network));
  // 15 s lies below the 20 s limit, so passing means that the stop ended the wait and not the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // the lookup's own bound is 20 s of silence
}

TEST(ReleaseLookup, LookupUrlIsBuiltOnceWithOneDebugEventAndTheLookupLogsNothing) {
  install_log_capture();
  // One good and one bad record, so both the success and the failure path are shown to log
  // nothing.
  HttpServer release({Reply::text(200, kRecord), Reply::text(500, "oops")});
  Endpoints endpoints(release.url("/"));
  EXPECT_TRUE(fetch_installer_url(endpoints.settings).has_value());
  EXPECT_FALSE(fetch_installer_url(endpoints.settings).has_value());
  EXPECT_TRUE(logged_lines().empty());

  // The first call builds the address and logs; the second must return the same object and add no
  // line, hence one line in total.
  const std::string& first = lookup_url();
  const std::string& second = lookup_url();
  EXPECT_EQ(first, std::string(config::release_base_url) + "?dev=false");
  EXPECT_TRUE(first.ends_with("?dev=false"));
  EXPECT_EQ(&first, &second);
  const auto lines = logged_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
  // The line ends with the target, a colour reset and the message, here the dev flag's value.
  EXPECT_TRUE(lines[0].ends_with("kestrelpix_installer::download\x1b[0m: false\n")) << lines[0];
}

}  // namespace
}  // namespace kp
