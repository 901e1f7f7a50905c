/*
 * Checks how a crash-report address is parsed and what is built from it. Text goes into
 * Dsn::parse, which gives either the split parts or a fixed error string. The envelope URL and the
 * auth header are then derived from the parsed parts. The tests share only a constant key and open
 * no connection.
 */
#include <gtest/gtest.h>

#include "crash/dsn.hpp"
#include "kestrelpix/config.hpp"

namespace kp::crash {
namespace {

// Lower-case on purpose: the row with an upper-case address must come out equal to this after
// parsing. It has the 32 hex digits a key needs, so dropping or adding one digit makes it invalid.
constexpr std::string_view key = "5b2f7c9e1d3a48f6a0c4e8b1d7f9a2c3";

TEST(Dsn, ValidAddressesGiveTheirEnvelopeEndpoint) {
  struct Case {
    std::string text;
    std::string url;
  };
  // The last path segment is the project and whatever precedes it stays in front of "api". So
  // "/sentry/reports/7" gives "/sentry/reports/api/7/envelope/". An explicit port and the brackets
  // of an IPv6 host are kept.
  const Case cases[] = {
      {"https://" + std::string(key) + "@crash.example.com/13", "https://crash.example.com/api/13/envelope/"},
      {"http://" + std::string(key) + "@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/"},
      {"https://" + std::string(key) + "@host.example/sentry/reports/7", "https://host.example/sentry/reports/api/7/envelope/"},
      {"HTTPS://5B2F7C9E1D3A48F6A0C4E8B1D7F9A2C3@Host.Example/13", "https://host.example/api/13/envelope/"},
      {"http://" + std::string(key) + "@[::1]:8080/1", "http://[::1]:8080/api/1/envelope/"},
  };
  for (const auto& c : cases) {
    auto dsn = Dsn::parse(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the result, which is
    // undefined when it holds no value.
    ASSERT_TRUE(dsn.has_value()) << c.text;
    EXPECT_EQ(dsn->envelope_url(), c.url) << c.text;
    EXPECT_EQ(dsn->public_key, key) << c.text;
  }
}

TEST(Dsn, PartsAreSplitOut) {
  // The path is cut at its last slash: "/a/b/99" gives the prefix "/a/b", with its leading slash
  // and no trailing one, and the project "99".
  auto dsn = Dsn::parse("http://" + std::string(key) + "@reports.example:8443/a/b/99");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->scheme, "http");
  EXPECT_EQ(dsn->host, "reports.example");
  EXPECT_EQ(dsn->port, 8443);
  EXPECT_EQ(dsn->path_prefix, "/a/b");
  EXPECT_EQ(dsn->project_id, "99");
}

TEST(Dsn, MalformedAddressesAreRejectedWithTheFixedMessage) {
  const std::string k(key);
  const std::string cases[] = {
      "",
      "not a dsn",
      "ftp://" + k + "@host/13",                   // scheme
      "https://host/13",                           // no key
      "https://" + k.substr(1) + "@host/13",       // 31 digits
      "https://" + k + "0@host/13",                // 33 digits
      "https://zb2f7c9e1d3a48f6a0c4e8b1d7f9a2c3@host/13",  // not hex
      "https://" + k + ":secret@host/13",          // not just a key
      "https://" + k + "@/13",                     // no host
      "https://" + k + "@host",                    // no project
      "https://" + k + "@host/",                   // empty project
      "https://" + k + "@host/13/",                // project not last
      "https://" + k + "@host/abc",                // project not a number
      "https://" + k + "@host:0/13",               // port out of range
      "https://" + k + "@host:65536/13",
      "https://" + k + "@host:/13",
      "https://" + k + "@host:12a/13",
      "https://" + k + "@host/../13",              // dot segment in the prefix
      "https://" + k + "@host/13?x=1",
      "https://" + k + "@ho st/13",
      "https://" + k + "@[::1/13",
  };
  for (const auto& text : cases) {
    auto dsn = Dsn::parse(text);
    ASSERT_FALSE(dsn.has_value()) << text;
    // The message is the same for every row and does not repeat the text it was given, so the key
    // cannot reach a log through it.
    EXPECT_EQ(dsn.error(), "invalid value for DSN") << text;
  }
}

// A bad compiled-in address would stop every start of the program.
TEST(Dsn, CompiledInAddressParses) { EXPECT_TRUE(Dsn::parse(config::crash_dsn).has_value()) << config::crash_dsn; }

TEST(Dsn, AuthHeaderNamesVersionClientAndKeyOnly) {
  auto dsn = Dsn::parse("https://" + std::string(key) + "@host/13");
  ASSERT_TRUE(dsn.has_value());
  // Comparing the whole string makes any extra field fail the test, which a search for the three
  // parts would not do.
  EXPECT_EQ(dsn->auth_header("kestrelpix.crash/0.3.5"),
            "Sentry sentry_version=7, sentry_client=kestrelpix.crash/0.3.5, sentry_key=" + std::string(key));
}

}  // namespace
}  // namespace kp::crash
