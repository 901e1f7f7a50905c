// Starting programs with CreateProcessW, waiting for them, and the browser opener's refusals.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/win32_test.hpp"

namespace kp::wintest {
namespace {

class WindowsProcess : public ScratchTest {};

TEST_F(WindowsProcess, ExitCodeOfAStartedProgram) {
  // A path with a space and a name that does not end in .exe, as the installer's "new.bin".
  const fs::path folder = dir() / L"with space";
  ASSERT_TRUE(platform::create_directory_exclusive(folder));
  const fs::path program = folder / L"new.bin";
  fs::copy_file(fixtures() / L"unsigned.exe", program);

  auto process = platform::start_process(program);
  ASSERT_TRUE(process) << process.error().text();
  ASSERT_TRUE(process->valid());
  auto exit_code = platform::wait_for_exit(*process);
  ASSERT_TRUE(exit_code) << exit_code.error().text();
  EXPECT_EQ(*exit_code, 3);
  EXPECT_FALSE(process->valid());  // the handle is released once the code is read

  auto twice = platform::wait_for_exit(*process);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code().value(), 6);  // ERROR_INVALID_HANDLE
}

TEST_F(WindowsProcess, ProgramsThatCannotStart) {
  write_file(dir() / L"page.html", "<html>404 Not Found</html>");
  ASSERT_TRUE(platform::create_directory_exclusive(dir() / L"folder.exe"));
  struct Case {
    fs::path program;
    int code;
    InstallerError kind;
  };
  const Case cases[] = {
      {dir() / L"missing.exe", 2, InstallerError::Others},  // ERROR_FILE_NOT_FOUND
      {dir() / L"page.html", 193, InstallerError::Others},  // ERROR_BAD_EXE_FORMAT
      // Starting a folder is refused with ERROR_ACCESS_DENIED by Windows and by Wine alike.
      {dir() / L"folder.exe", 5, InstallerError::Permission},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    auto process = platform::start_process(c.program);
    ASSERT_FALSE(process);
    EXPECT_EQ(process.error().code().value(), c.code) << process.error().text();
    EXPECT_EQ(classify_io_error(process.error()), c.kind);
    EXPECT_TRUE(process.error().text().ends_with(" (os error " + std::to_string(c.code) + ")"))
        << process.error().text();
  }
}

TEST(WindowsBrowser, OnlyWebAddressesAreOpened) {
  for (const char* address : {"file:///C:/Windows/System32/calc.exe", "C:\\Windows\\System32\\calc.exe",
                              "ftp://127.0.0.1/installer.exe", "javascript:alert(1)", "http://", "",
                              "https://127.0.0.1/a b", "https://127.0.0.1/\n", "mailto:ann@127.0.0.1"}) {
    SCOPED_TRACE(address);
    auto opened = platform::open_in_browser(address);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().code() == std::errc::invalid_argument);
  }
}

}  // namespace
}  // namespace kp::wintest
