/*
 * Follows log events from formatting and filtering to the two places they end up: the line writer
 * and the bridge to the crash reporter. The format and filter tests need no setup and work on
 * values alone. The LogFacility tests share one process-wide installation made for the whole
 * suite, with a sink that collects lines and a new reporter for each test. The last test swaps the
 * sink for the real writer and replaces standard output with a pipe, to show that a blocked or
 * broken output neither stalls the caller nor loses the event for the reporter.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "diagnostics/crash_hub.hpp"
#include "diagnostics/log.hpp"
#include "platform/platform.hpp"
#include "support/fresh_state.hpp"
#include "support/recording_reporter.hpp"

namespace kp::log {
namespace {

using namespace std::chrono;

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string expected_line(std::string_view colour, std::string_view label, std::string_view target,
                          std::string_view message) {
  return std::string(kDim) + "2024-05-06T07:08:09.123456Z" + std::string(kReset) + " " +
         std::string(colour) + std::string(label) + std::string(kReset) + " " + std::string(kDim) +
         std::string(target) + std::string(kReset) + ": " + std::string(message) + "\n";
}

TEST(LogLine, FormatIsExactForEveryLevel) {
  const auto when = sys_days{2024y / May / 6} + 7h + 8min + 9s + 123456us;
  struct Case {
    Level level;
    std::string_view colour;
    std::string_view label;
  };
  // Labels are padded on the left to five characters, so INFO and WARN start with a space and the
  // targets line up.
  const Case cases[] = {
      {Level::Trace, "\x1b[35m", "TRACE"}, {Level::Debug, "\x1b[34m", "DEBUG"},
      {Level::Info, "\x1b[32m", " INFO"},  {Level::Warn, "\x1b[33m", " WARN"},
      {Level::Error, "\x1b[31m", "ERROR"},
  };
  for (const auto& c : cases) {
    // The source file and line are given here but are missing from the expected text: they must
    // not show up in the output.
    const Event event{c.level, target_main, "Temp path set.", "main.cpp", 130};
    EXPECT_EQ(format_line(event, when), expected_line(c.colour, c.label, target_main, "Temp path set."))
        << c.label;
  }
}

TEST(LogLine, TimestampKeepsLeadingZerosAndTruncatesToMicroseconds) {
  // 7 µs and 999 ns must print as .000007; rounding would give .000008.
  const auto when = sys_days{2031y / January / 2} + 3h + 4min + 5s + 7us + 999ns;
  const Event event{Level::Info, "t", "m", "", 0};
  const std::string line = format_line(event, when);
  // Skips the leading dim sequence and takes the 27 characters of the timestamp, from the year to
  // the Z.
  EXPECT_EQ(line.substr(kDim.size(), 27), "2031-01-02T03:04:05.000007Z");
}

TEST(LogFilter, FixedDirectivesEnableOnlyOwnTargetsFromDebug) {
  auto filter = Filter::parse(default_filter);
  ASSERT_TRUE(filter.has_value());
  struct Case {
    std::string_view target;
    Level level;
    bool enabled;
  };
  // A directive applies when its whole target is a prefix of the event's target. So
  // `kestrelpix_installer_extra` is enabled although no `::` follows the prefix, while the shorter
  // `kestrel` is not.
  const Case cases[] = {
      {"kestrelpix_installer", Level::Debug, true},
      {"kestrelpix_installer", Level::Trace, false},
      {"kestrelpix_installer::download", Level::Info, true},
      {"kestrelpix_installer::error", Level::Error, true},
      {"kestrelpix_installer_extra", Level::Warn, true},  // a plain prefix match
      {"Pango", Level::Error, false},
      {"sdl", Level::Warn, false},
      {"none", Level::Trace, true},
      {"kestrel", Level::Error, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter->enabled(c.target, c.level), c.enabled) << c.target;
  }
}

TEST(LogFilter, LongestTargetWinsAndBareLevelIsDefault) {
  // `a::b` matches both `a=trace` and `a::b=error`, and the longer one decides, so Warn is refused
  // there. `a::c` matches only `a`, and `x` falls back to the bare `warn`. Blanks after the commas
  // are accepted.
  auto filter = Filter::parse("warn, a=trace, a::b=error, c=off");
  ASSERT_TRUE(filter.has_value());
  EXPECT_TRUE(filter->enabled("x", Level::Warn));
  EXPECT_FALSE(filter->enabled("x", Level::Info));
  EXPECT_TRUE(filter->enabled("a::c", Level::Trace));
  EXPECT_FALSE(filter->enabled("a::b", Level::Warn));
  EXPECT_FALSE(filter->enabled("c", Level::Error));
  // An unknown level or an empty target makes the whole parse fail instead of being skipped.
  EXPECT_FALSE(Filter::parse("a=loud").has_value());
  EXPECT_FALSE(Filter::parse("=debug").has_value());
}

using test::RecordingReporter;

// Not locked, so a test using this sink must log from its own thread. The one test that logs from
// another thread takes the sink out first.
std::vector<std::string>& captured_lines() {
  static std::vector<std::string> lines;
  return lines;
}
void capture_line(std::string_view line) { captured_lines().emplace_back(line); }

class LogFacility : public ::testing::Test {
 protected:
  // The log can be installed only once per process, so the write-once cells are emptied first;
  // otherwise an earlier suite's install would make the assertion fail.
  static void SetUpTestSuite() {
    test::reset_write_once_cells();  // whichever suite ran before in this process
    set_line_sink_for_testing(&capture_line);
    ASSERT_TRUE(install().has_value());
  }
  void SetUp() override {
    captured_lines().clear();
    reporter = std::make_shared<RecordingReporter>();
    diagnostics::set_crash_reporter(reporter);
  }
  void TearDown() override { diagnostics::set_crash_reporter(nullptr); }
  std::shared_ptr<RecordingReporter> reporter;
};

// The first install is the one made in SetUpTestSuite.
TEST_F(LogFacility, SecondInstallIsRefused) { EXPECT_FALSE(install().has_value()); }

// DEBUG yields a line only, INFO a line and a breadcrumb, ERROR a line and an error report but no
// breadcrumb. That makes three lines, one breadcrumb and one report from three events.
TEST_F(LogFacility, OwnEventsReachBothConsumersByLevel) {
  debug(target_main, "Temp path is /tmp/x/new.bin");
  info(target_download, "URL set.");
  error(target_error, "Failed to get parent");

  ASSERT_EQ(captured_lines().size(), 3U);
  EXPECT_NE(captured_lines()[0].find("DEBUG"), std::string::npos);
  EXPECT_TRUE(captured_lines()[2].ends_with("kestrelpix_installer::error\x1b[0m: Failed to get parent\n"));

  ASSERT_EQ(reporter->breadcrumbs.size(), 1U);  // DEBUG makes no breadcrumb
  EXPECT_EQ(reporter->breadcrumbs[0].type, "log");
  EXPECT_EQ(reporter->breadcrumbs[0].category, target_download);
  EXPECT_EQ(reporter->breadcrumbs[0].message, "URL set.");
  EXPECT_EQ(reporter->breadcrumbs[0].level, Level::Info);
  ASSERT_EQ(reporter->errors.size(), 1U);
  EXPECT_EQ(reporter->errors[0].logger, target_error);
  EXPECT_EQ(reporter->errors[0].message, "Failed to get parent");
}

// GLib messages arrive under their log domain as the target: WARNING becomes a Warn breadcrumb,
// CRITICAL an error report, and DEBUG is dropped. With the `sdl` event this gives two breadcrumbs,
// one error and no line.
TEST_F(LogFacility, OtherComponentsReachTheBridgeButNeverTheLineWriter) {
  g_log("Pango", G_LOG_LEVEL_WARNING, "font %s not found", "X");
  g_log("librsvg", G_LOG_LEVEL_CRITICAL, "bad document");
  g_log("Gdk", G_LOG_LEVEL_DEBUG, "noise");
  emit(Level::Info, "sdl", "video driver x11");

  EXPECT_TRUE(captured_lines().empty());
  ASSERT_EQ(reporter->breadcrumbs.size(), 2U);
  EXPECT_EQ(reporter->breadcrumbs[0].category, "Pango");
  EXPECT_EQ(reporter->breadcrumbs[0].message, "font X not found");
  EXPECT_EQ(reporter->breadcrumbs[0].level, Level::Warn);
  EXPECT_EQ(reporter->breadcrumbs[1].category, "sdl");
  ASSERT_EQ(reporter->errors.size(), 1U);
  EXPECT_EQ(reporter->errors[0].logger, "librsvg");
  EXPECT_EQ(reporter->errors[0].message, "bad document");
}

TEST_F(LogFacility, WithoutAClientTheBridgeRecordsNothing) {
  // The fixture still holds the reporter, so the test can check that it stayed empty after being
  // unregistered.
  diagnostics::set_crash_reporter(nullptr);
  error(target_error, "nobody listens");
  EXPECT_EQ(captured_lines().size(), 1U);
  EXPECT_TRUE(reporter->errors.empty());
}

// Standard output replaced by a pipe for one test: its reader closed, or full and never read.
class PipedStdout {
 public:
  explicit PipedStdout(bool reader_gone) {
    // Flushes what earlier output left in the stdio buffer, which would otherwise end up in the
    // pipe.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (::pipe(ends_) != 0 || saved_ < 0) throw std::runtime_error("pipe");
    ::dup2(ends_[1], STDOUT_FILENO);
    // With the read end closed, a write fails with EPIPE and raises SIGPIPE, whose default action
    // ends the process. The exchange leaves -1 behind so that the destructor does not close the
    // same number again.
    if (reader_gone) {
      ::close(std::exchange(ends_[0], -1));
      return;
    }
    // Fill it up through a non-blocking description of our own.
    const int filler = ::open(("/proc/self/fd/" + std::to_string(ends_[1])).c_str(), O_WRONLY | O_NONBLOCK);
    const std::string block(4096, 'x');
    // Ends when the full pipe makes write return -1 instead of waiting.
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
  }
  ~PipedStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    for (int fd : ends_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Reads what is waiting, so that a writer stuck on the full pipe can go on.
  void drain() const {
    char buffer[65536];
    // A short read means the pipe has been emptied, so the loop stops there rather than block in
    // another read.
    while (ends_[0] >= 0 && ::read(ends_[0], buffer, sizeof buffer) == sizeof buffer) {
    }
  }

 private:
  int saved_ = -1;
  int ends_[2] = {-1, -1};
};

TEST_F(LogFacility, AClosedOrFullStandardOutputDropsTheLineAndTheEventGoesOn) {
  ASSERT_TRUE(platform::harden_process().has_value());  // as the entry routine does first
  set_line_sink_for_testing(nullptr);  // the real line writer
  for (const bool reader_gone : {true, false}) {
    reporter->breadcrumbs.clear();
    {
      const PipedStdout piped(reader_gone);
      // Logs from another thread so that a writer stuck on the pipe shows up as a timeout instead
      // of hanging the test.
      auto logging = std::async(std::launch::async, [] { info(target_main, "Temp path set."); });
      if (logging.wait_for(10s) != std::future_status::ready) {
        // The drain has to come before the wait: a stuck writer can finish only once there is room
        // in the pipe.
        piped.drain();
        logging.wait();
        ADD_FAILURE() << "the log waited for standard output; reader gone: " << reader_gone;
      }
    }
    // Checked after the pipe is gone, so a failure message reaches the real standard output.
    ASSERT_EQ(reporter->breadcrumbs.size(), 1U) << "reader gone: " << reader_gone;
    EXPECT_EQ(reporter->breadcrumbs[0].message, "Temp path set.");
  }
  // The suite sets its sink only once, so later tests would capture nothing without this.
  set_line_sink_for_testing(&capture_line);
}

}  // namespace
}  // namespace kp::log
