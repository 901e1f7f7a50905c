// Reports in the form the Windows crash handler writes them, read on any platform: the
// structured exception's code and name, and the C runtime's abort after an uncaught exception.
#include <gtest/gtest.h>

#include "crash/crash_report.hpp"

namespace kp::crash {
namespace {

// Assembles crash reports as text and checks the event that event_from_crash_report makes of them,
// so no handler, file or client is involved. section() writes one length-prefixed field: "signal"
// with "22" gives "signal 2", then "22" on its own line. report() puts the crash fields between
// the first line and a remainder in which only the time can change, so a test varies just what it
// is about.
std::string section(const std::string& key, const std::string& value) {
  return key + " " + std::to_string(value.size()) + "\n" + value + "\n";
}

// The crash text goes in straight after the first line and must end with a newline, or the address
// line would run into it. The time is seconds, then microseconds.
std::string report(const std::string& crash, const std::string& time = "1765843200 250000") {
  return "KPCRASH 1\n" + crash + "address 0x0\ntime " + time + "\nthread 260\nframes 0x140001a2c 0x140001b00\n" +
         section("base", R"({"platform":"native","environment":"production"})") +
         section("scope", R"({"tags":{"OS":"windows"}})") +
         section("images",
                 R"([{"type":"pe","code_file":"C:\\kp\\k.exe","image_addr":"0x140000000","image_size":4096}])") +
         "maps\n0x140000000 0x1000 C:\\kp\\k.exe\n";
}

TEST(CrashReport, WindowsReportsBecomeFatalEvents) {
  struct Case {
    const char* name;
    std::string crash;
    std::string type;
    std::string value;
    std::string mechanism;
  };
  // For the structured exception the value is the description with the address added. For the
  // abort the C++ exception wins over the signal, and St13runtime_error is demangled to
  // std::runtime_error.
  const Case cases[] = {
      {"structured exception",
       "exception_code 0xc0000005\n" + section("code_name", "EXCEPTION_ACCESS_VIOLATION") +
           section("description", "Access violation"),
       "EXCEPTION_ACCESS_VIOLATION", "Access violation at address 0x0", "UnhandledExceptionFilter"},
      {"abort after an uncaught exception",
       section("signal", "22") + section("signal_name", "SIGABRT") + "code 0\n" + section("description", "Aborted") +
           section("exception_type", "St13runtime_error") + section("exception_value", "probe failure"),
       "std::runtime_error", "probe failure", "cxx_terminate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = event_from_crash_report(report(c.crash));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["level"], "fatal");
    EXPECT_EQ((*event)["timestamp"], "2025-12-16T00:00:00.250000Z");
    EXPECT_EQ((*event)["tags"]["OS"], "windows");
    const auto& exception = (*event)["exception"]["values"][0];
    EXPECT_EQ(exception["type"], c.type);
    EXPECT_EQ(exception["value"], c.value);
    EXPECT_EQ(exception["mechanism"]["type"], c.mechanism);
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    EXPECT_EQ(exception["thread_id"], 260);
    const auto& frames = exception["stacktrace"]["frames"];
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames.back()["instruction_addr"], "0x140001a2c");  // the crashing one last
    EXPECT_EQ((*event)["debug_meta"]["images"].size(), 1U);          // the module list adds nothing new
  }
  // Only the structured exception has this code to carry, so cases[0] must stay that case.
  const auto seh = event_from_crash_report(report(cases[0].crash));
  EXPECT_EQ((*seh)["exception"]["values"][0]["mechanism"]["data"]["exception_code"], "0xc0000005");
}

// A file can carry any time: it is clamped into the clock's range before it is converted.
TEST(CrashReport, TimesBeyondTheClockAreClamped) {
  const std::string crash = "exception_code 0xc0000005\n" + section("code_name", "EXCEPTION_ACCESS_VIOLATION");
  struct Case {
    const char* time;
    const char* timestamp;
  };
  // Signed 64-bit nanoseconds since 1970 end at 23:47:16.85 on that day in 2262, so stopping at
  // 23:47:15 leaves room for up to 999999 microseconds. Negative or unreadable numbers become 0,
  // and the microseconds are capped on their own.
  const Case cases[] = {
      {"9000000000000000000 0", "2262-04-11T23:47:15.000000Z"},
      {"-9000000000000000000 -5", "1970-01-01T00:00:00.000000Z"},
      {"1765843200 9000000000000000000", "2025-12-16T00:00:00.999999Z"},
      {"junk", "1970-01-01T00:00:00.000000Z"},
  };
  for (const Case& c : cases) {
    const auto event = event_from_crash_report(report(crash, c.time));
    ASSERT_TRUE(event.has_value()) << c.time;
    EXPECT_EQ((*event)["timestamp"], c.timestamp) << c.time;
  }
}

TEST(CrashReport, ReportsNamingNoCrashAreDamaged) {
  // The common fields are all present here, but neither a signal nor an exception code says what
  // crashed. The second text has a code but stops before the remaining fields.
  EXPECT_FALSE(event_from_crash_report(report(section("description", "Access violation"))).has_value());
  EXPECT_FALSE(event_from_crash_report("KPCRASH 1\nexception_code 0xc0000005\n").has_value());
}

}  // namespace
}  // namespace kp::crash
