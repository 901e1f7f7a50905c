// Windows error codes as failures: the system's own message text, the portable conditions the
// rest of the program compares with, and the kinds they are classified as.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "diagnostics/error.hpp"
#include "platform/platform.hpp"

namespace kp {
namespace {

TEST(WindowsFailureText, IsTheSystemMessageThenTheCode) {
  for (const std::uint32_t code : {2U, 5U, 112U, 183U}) {
    SCOPED_TRACE(code);
    const std::string message = platform::system_message(static_cast<int>(code));
    ASSERT_FALSE(message.empty());
    EXPECT_NE(message, "Unknown error");
    // FormatMessageW ends its texts with a line break; none of it may reach a report.
    EXPECT_NE(message.back(), '\n');
    EXPECT_NE(message.back(), '\r');
    EXPECT_EQ(Failure::from_windows(code).text(), message + " (os error " + std::to_string(code) + ")");
  }
  EXPECT_NE(platform::system_message(2), platform::system_message(5));
}

TEST(WindowsFailureText, CodeWithoutSystemMessage) {
  EXPECT_EQ(Failure::from_windows(12345678).text(), "Unknown error (os error 12345678)");
}

TEST(WindowsFailureCondition, CommonCodesCompareWithPortableErrors) {
  struct Case {
    std::uint32_t code;
    std::errc condition;
  };
  const Case cases[] = {
      {80, std::errc::file_exists},                 // ERROR_FILE_EXISTS
      {183, std::errc::file_exists},                // ERROR_ALREADY_EXISTS
      {5, std::errc::permission_denied},            // ERROR_ACCESS_DENIED
      {10013, std::errc::permission_denied},        // WSAEACCES
      {2, std::errc::no_such_file_or_directory},    // ERROR_FILE_NOT_FOUND
      {3, std::errc::no_such_file_or_directory},    // ERROR_PATH_NOT_FOUND
      {8, std::errc::not_enough_memory},            // ERROR_NOT_ENOUGH_MEMORY
      {14, std::errc::not_enough_memory},           // ERROR_OUTOFMEMORY
      {112, std::errc::no_space_on_device},         // ERROR_DISK_FULL
      {39, std::errc::no_space_on_device},          // ERROR_HANDLE_DISK_FULL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::error_code code = Failure::from_windows(c.code).code();
    EXPECT_TRUE(code == c.condition);
    EXPECT_EQ(code.category(), windows_category());
    EXPECT_EQ(code.value(), static_cast<int>(c.code));
  }
  // Codes of no portable kind compare equal to none of them.
  const std::error_code sharing = Failure::from_windows(32).code();  // ERROR_SHARING_VIOLATION
  EXPECT_FALSE(sharing == std::errc::file_exists);
  EXPECT_FALSE(sharing == std::errc::permission_denied);
  EXPECT_EQ(sharing.default_error_condition().category(), windows_category());
}

TEST(WindowsFailureKind, ClassificationOfWindowsCodes) {
  struct Case {
    std::uint32_t code;
    InstallerError kind;
  };
  const Case cases[] = {
      {5, InstallerError::Permission},  {10013, InstallerError::Permission},
      {8, InstallerError::Storage},     {14, InstallerError::Storage},
      {112, InstallerError::Others},    {39, InstallerError::Others},  // a full disk is not Storage
      {2, InstallerError::Others},      {183, InstallerError::Others},
      {32, InstallerError::Others},     {0x800B0100, InstallerError::Others},  // TRUST_E_NOSIGNATURE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(classify_io_error(Failure::from_windows(c.code)), c.kind);
  }
}

}  // namespace
}  // namespace kp
