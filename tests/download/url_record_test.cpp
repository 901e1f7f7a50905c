/*
 * Feeds JSON texts to parse_url_record and checks which become records and which are refused. A
 * record needs windows, macIntel and macM1, each exactly once and each a string; other members may
 * hold anything. Size is limited as well, at max_url_record_bytes. The cases are tables of a name
 * and a text, and the name is printed when a check fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "download/url_record.hpp"

namespace kp {
namespace {

TEST(UrlRecord, ValidRecordsGiveTheirTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string windows;
  };
  const Case cases[] = {
      {"declared order", R"({"windows":"https://w/setup.exe","macIntel":"https://m/i","macM1":"https://m/a"})",
       "https://w/setup.exe"},
      {"other order, white space around", " \n{ \"macM1\" : \"a\", \"macIntel\":\"i\",\t\"windows\":\"w\" }\r\n ", "w"},
      {"other members of every kind skipped",
       R"({"v":1,"macM1":"a","n":null,"windows":"w","o":{"windows":7,"x":[{"macM1":null}]},"a":[1,"s",[]],"macIntel":"i","b":true})",
       "w"},
      {"a repeated other member is skipped like any other", R"({"x":1,"windows":"w","x":2,"macIntel":"i","macM1":"a"})",
       "w"},
      {"escapes decoded", R"({"windows":"https:\/\/w\/\u00e9.exe","macIntel":"","macM1":""})", "https://w/\xC3\xA9.exe"},
      {"empty windows text taken as it is", R"({"windows":"","macIntel":"i","macM1":"a"})", ""},
  };
  for (const Case& c : cases) {
    const auto record = parse_url_record(c.text);
    ASSERT_TRUE(record.has_value()) << c.name;
    EXPECT_EQ(record->windows, c.windows) << c.name;
  }
  const auto full = parse_url_record(cases[0].text);
  EXPECT_EQ(full->macIntel, "https://m/i");
  EXPECT_EQ(full->macM1, "https://m/a");
}

TEST(UrlRecord, InvalidRecordsAreRefused) {
  // Each text breaks one rule. A repeated required member is refused even when both values are
  // equal, unlike the repeated "x" accepted above, and a valid object is still refused if anything
  // but white space follows it.
  const std::pair<const char*, std::string> cases[] = {
      {"macM1 missing", R"({"windows":"w","macIntel":"i"})"},
      {"windows missing", R"({"macIntel":"i","macM1":"a"})"},
      {"empty object", "{}"},
      {"windows null", R"({"windows":null,"macIntel":"i","macM1":"a"})"},
      {"macIntel a number", R"({"windows":"w","macIntel":1,"macM1":"a"})"},
      {"macM1 true", R"({"windows":"w","macIntel":"i","macM1":true})"},
      {"windows an object", R"({"windows":{"url":"w"},"macIntel":"i","macM1":"a"})"},
      {"windows an array", R"({"windows":["w"],"macIntel":"i","macM1":"a"})"},
      {"windows twice", R"({"windows":"w","macIntel":"i","windows":"w","macM1":"a"})"},
      {"macM1 twice, second one null", R"({"windows":"w","macIntel":"i","macM1":"a","macM1":null})"},
      {"a second value after the object", R"({"windows":"w","macIntel":"i","macM1":"a"} {})"},
      {"trailing text", R"({"windows":"w","macIntel":"i","macM1":"a"}x)"},
      {"trailing comma", R"({"windows":"w","macIntel":"i","macM1":"a",})"},
      {"truncated", R"({"windows":"w","macIntel":"i","macM1":"a")"},
      {"an array of the record", R"([{"windows":"w","macIntel":"i","macM1":"a"}])"},
      {"a bare string", R"("w")"},
      {"null", "null"},
      {"empty text", ""},
      {"an error page", "<html>500 Internal Server Error</html>"},
      {"member names are case-sensitive", R"({"Windows":"w","macIntel":"i","macM1":"a"})"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_url_record(text).has_value()) << name;
}

TEST(UrlRecord, TextsOverOneMebibyteAreRefusedUnread) {
  const std::string head = R"({"windows":"w","macIntel":"i","macM1":"a","pad":")";
  const std::string tail = "\"}";
  // Head is 49 bytes and tail 2, so the padding is 1,048,525 bytes and the whole text is exactly
  // 1,048,576.
  const std::string at_limit = head + std::string(max_url_record_bytes - head.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(at_limit.size(), 1024u * 1024u);
  EXPECT_TRUE(parse_url_record(at_limit).has_value());
  // White space after the object is otherwise accepted, so this one extra byte can be refused for
  // its size alone.
  EXPECT_FALSE(parse_url_record(at_limit + " ").has_value());
}

}  // namespace
}  // namespace kp
