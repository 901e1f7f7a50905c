/*
 * Pins how failures are turned into the installer's error kinds and how they are reported on the
 * way. Plain table tests cover the names, the classification and the failure texts. The
 * Conversions fixture then puts a recording reporter behind the crash hub to tell two routes
 * apart: report_io_failure hands a failure straight to the reporter with its call site, while
 * fail_with_message goes through the log and arrives as a log error. The log and the registered
 * reporter are process-wide, so each test registers its own reporter and takes it away again.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "diagnostics/crash_hub.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/error.hpp"
#include "support/recording_reporter.hpp"

namespace kp {
namespace {

TEST(InstallerErrorNames, PrintAsWritten) {
  EXPECT_EQ(to_string(InstallerError::Storage), "Storage");
  EXPECT_EQ(to_string(InstallerError::Network), "Network");
  EXPECT_EQ(to_string(InstallerError::Permission), "Permission");
  EXPECT_EQ(to_string(InstallerError::Serialization), "Serialization");
  EXPECT_EQ(to_string(InstallerError::KestrelpixRunning), "KestrelpixRunning");
  EXPECT_EQ(to_string(InstallerError::Others), "Others");
}

TEST(ClassifyIoError, Table) {
  struct Case {
    Failure failure;
    InstallerError kind;
  };
  // A code is judged by the system it was built for: from_errno(EACCES) carries 13 and gives
  // Permission, while from_windows(13) gives Others. Failures made from a text are judged by their
  // errc, not by the words.
  const Case cases[] = {
      {Failure::from_windows(5), InstallerError::Permission},
      {Failure::from_windows(10013), InstallerError::Permission},
      {Failure::from_windows(8), InstallerError::Storage},
      {Failure::from_windows(14), InstallerError::Storage},
      {Failure::from_windows(112), InstallerError::Others},  // disk full is not Storage
      {Failure::from_windows(39), InstallerError::Others},
      {Failure::from_windows(2), InstallerError::Others},
      {Failure::from_windows(13), InstallerError::Others},  // 13 is not access denied on Windows
      {Failure::from_errno(EACCES), InstallerError::Permission},
      {Failure::from_errno(EPERM), InstallerError::Permission},
      {Failure::from_errno(ENOMEM), InstallerError::Storage},
      {Failure::from_errno(ENOSPC), InstallerError::Others},
      {Failure::from_errno(EDQUOT), InstallerError::Others},
      {Failure::from_errno(ENOENT), InstallerError::Others},
      {Failure("made here", std::errc::permission_denied), InstallerError::Permission},
      {Failure("made here", std::errc::not_enough_memory), InstallerError::Storage},
      {Failure("Cannot get base dir", std::errc::no_such_file_or_directory), InstallerError::Others},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_io_error(c.failure), c.kind) << c.failure.text();
  }
}

TEST(FailureText, OsErrorsNameTheirCode) {
  EXPECT_EQ(Failure::from_errno(EACCES).text(), "Permission denied (os error 13)");
  EXPECT_EQ(Failure("Cannot get base dir", std::errc::no_such_file_or_directory).text(), "Cannot get base dir");
}

using test::RecordingReporter;

class Conversions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Swallows the formatted lines to keep the test output quiet; log errors still reach the
    // reporter.
    log::set_line_sink_for_testing([](std::string_view) {});
    (void)log::install();  // the first install wins; later ones are refused, which is fine here
    diagnostics::set_crash_reporter(reporter);
  }
  // Without this, events from later tests in the same process would still go to this test's
  // reporter.
  void TearDown() override { diagnostics::set_crash_reporter(nullptr); }
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
};

TEST_F(Conversions, ReportIoFailureNamesEachCallSite) {
  const Failure base_dir("Cannot get base dir", std::errc::no_such_file_or_directory);
  // The two calls below must stay on the two lines directly after this one, because the expected
  // report positions are first_line and first_line + 1. A line put between them breaks the test.
  const int first_line = __LINE__ + 1;
  const InstallerError first = report_io_failure(base_dir);
  const InstallerError second = report_io_failure(Failure::from_errno(EACCES));

  EXPECT_EQ(first, InstallerError::Others);
  EXPECT_EQ(second, InstallerError::Permission);
  ASSERT_EQ(reporter->failures.size(), 2U);
  EXPECT_EQ(reporter->failures[0].message, "Cannot get base dir");
  EXPECT_EQ(reporter->failures[1].message, "Permission denied (os error 13)");
  // Relative to the source tree (or, through ccache's base folder, to the build folder): the
  // build machine's folders are not in reports.
  const std::string_view filename = reporter->failures[0].filename;
  EXPECT_TRUE(filename.ends_with("tests/diagnostics/error_test.cpp")) << filename;
  EXPECT_FALSE(filename.starts_with("/")) << filename;
  EXPECT_EQ(reporter->failures[0].line, static_cast<std::uint32_t>(first_line));
  EXPECT_EQ(reporter->failures[1].line, static_cast<std::uint32_t>(first_line + 1));
  EXPECT_GT(reporter->failures[0].column, 0U);
  EXPECT_TRUE(reporter->errors.empty());  // nothing goes through the log
}

TEST_F(Conversions, ReportIoFailureWithoutClientStillClassifies) {
  // Undoes the registration from SetUp, so the returned kind cannot depend on anyone receiving the
  // report.
  diagnostics::set_crash_reporter(nullptr);
  EXPECT_EQ(report_io_failure(Failure::from_windows(14)), InstallerError::Storage);
}

TEST_F(Conversions, FailWithMessageLogsAnErrorAndReturnsOthers) {
  EXPECT_EQ(fail_with_message("Failed to get parent"), InstallerError::Others);
  // The opposite of report_io_failure: one log error and no failure report, so the same problem is
  // not reported twice.
  ASSERT_EQ(reporter->errors.size(), 1U);
  EXPECT_EQ(reporter->errors[0].logger, log::target_error);
  EXPECT_EQ(reporter->errors[0].message, "Failed to get parent");
  EXPECT_TRUE(reporter->failures.empty());
}

}  // namespace
}  // namespace kp
