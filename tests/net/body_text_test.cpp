#include <gtest/gtest.h>

#include <string>

#include "net/body_text.hpp"
#include "support/http_server.hpp"

namespace kp::net {
namespace {

using test::Framing;
using test::HttpServer;
using test::Reply;

TEST(Charset, IsTakenFromTheContentTypeParameter) {
  struct Case {
    std::string_view content_type;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"application/json", std::nullopt},
      {"text/plain; charset=utf-8", "utf-8"},
      {"text/plain;charset=ISO-8859-1", "iso-8859-1"},
      {"text/plain; format=flowed; Charset=\"US-ASCII\" ", "us-ascii"},
      {"text/plain; charset=", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(charset_of(c.content_type), c.expected) << c.content_type;
}

TEST(Charset, DecodesToUtf8WithReplacementCharacters) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::string_view charset;
    std::string_view expected;
  };
  const Case cases[] = {
      {"valid utf-8", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x90\xA6", "utf-8", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x90\xA6"},
      {"stray continuation", "a\x80z", "utf-8", "a\xEF\xBF\xBDz"},
      {"truncated sequence then ascii", "a\xE2\x82z", "utf-8", "a\xEF\xBF\xBDz"},
      {"truncated at the end", "a\xF0\x9F\x90", "UTF-8", "a\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"byte-order mark dropped", "\xEF\xBB\xBF{}", "utf-8", "{}"},
      {"unknown label reads as utf-8", "\xC3\xA9\xFF", "x-unknown", "\xC3\xA9\xEF\xBF\xBD"},
      {"latin-1", "caf\xE9", "iso-8859-1", "caf\xC3\xA9"},
      {"us-ascii is windows-1252", "\x80 \x41", "US-ASCII", "\xE2\x82\xAC A"},
      {"windows-1252 gaps stay", "\x81\x9F", "windows-1252", "\xC2\x81\xC5\xB8"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_to_utf8(c.bytes, c.charset), c.expected) << c.name;
}

TEST(ReadText, DecodesTheWholeBodyByItsCharset) {
  Reply latin = Reply::text(200, "d\xE9j\xE0 vu", "text/plain; charset=iso-8859-1");
  latin.pieces = {1, 2};
  Reply bare = Reply::text(200, "\xE2\x9C\x93 ok");
  bare.headers.clear();  // no Content-Type: UTF-8
  bare.framing = Framing::Chunked;
  HttpServer server({latin, bare});
  auto client = Client::create();
  ASSERT_TRUE(client.has_value());

  auto first = client->get(server.url());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(read_text(*first, 100).value(), "d\xC3\xA9j\xC3\xA0 vu");
  auto second = client->get(server.url());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(read_text(*second, 100).value(), "\xE2\x9C\x93 ok");
}

TEST(ReadText, MoreThanTheLimitIsTooLarge) {
  struct Case {
    const char* name;
    Framing framing;
    std::size_t limit;
    bool fits;
  };
  const Case cases[] = {
      {"declared, exactly the limit", Framing::ContentLength, 64, true},
      {"declared, one byte over", Framing::ContentLength, 63, false},
      {"chunked, exactly the limit", Framing::Chunked, 64, true},
      {"chunked, one byte over", Framing::Chunked, 63, false},
  };
  for (const Case& c : cases) {
    Reply reply = Reply::text(200, std::string(64, 'j'));
    reply.framing = c.framing;
    reply.pieces = {20, 20};
    HttpServer server({reply});
    auto client = Client::create();
    auto response = client->get(server.url());
    ASSERT_TRUE(response.has_value()) << c.name;
    auto text = read_text(*response, c.limit);
    EXPECT_EQ(text.has_value(), c.fits) << c.name;
    if (!c.fits) {
      EXPECT_EQ(text.error().kind, NetErrorKind::TooLarge) << c.name;
    }
  }
}

TEST(ReadText, AFailedBodyReadIsReported) {
  Reply cut = Reply::text(200, std::string(100, 'x'));
  cut.cut_after = 10;
  HttpServer server({cut});
  auto client = Client::create();
  auto response = client->get(server.url());
  ASSERT_TRUE(response.has_value());
  auto text = read_text(*response, 1000);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, NetErrorKind::Closed);
}

}  // namespace
}  // namespace kp::net
