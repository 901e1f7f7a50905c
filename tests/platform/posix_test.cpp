/*
 * Runs the platform layer against the real system: folders from the environment, private
 * directories and files, started programs, browser addresses and waits that a stop can end. Two
 * helpers carry the tests: ScopedEnv changes a variable and puts it back when its scope ends, and
 * Scratch gives a test an emptied folder and removes it afterwards. Started programs are small
 * shell scripts written into that folder, whose exit codes report what they saw. The environment
 * and the signal settings belong to the whole process, so tests that change them affect whatever
 * runs alongside or later unless they are restored.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "diagnostics/error.hpp"
#include "platform/platform.hpp"
#include "platform/stop_wait.hpp"
#include "platform/utf8.hpp"

namespace kp::platform {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set before is unset again, not left behind as an empty one.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep simultaneous runs and different tests out of each
    // other's folders.
    dir = fs::temp_directory_path() / ("kp-platform-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run with the same process id may have ended without its TearDown.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path write_file(const std::string& name, const std::string& content, fs::perms perms) {
    const fs::path path = dir / name;
    // The stream is a temporary, so the file is written and closed when this statement ends,
    // before the permissions change and before a test starts it as a script.
    std::ofstream(path) << content;
    fs::permissions(path, perms);
    return path;
  }
  fs::path dir;
};

TEST(TempFolder, FollowsTmpdirAndJoinsRelativeOnes) {
  {
    ScopedEnv env("TMPDIR", "/var/tmp");
    EXPECT_EQ(temp_folder().value(), fs::path("/var/tmp"));
  }
  {
    // A relative TMPDIR is resolved against the current folder, so the result stays valid if that
    // folder changes later.
    ScopedEnv env("TMPDIR", "relative/tmp");
    EXPECT_EQ(temp_folder().value(), fs::current_path() / "relative/tmp");
  }
  {
    ScopedEnv env("TMPDIR", std::nullopt);
    EXPECT_EQ(temp_folder().value(), fs::path("/tmp"));
  }
}

TEST_F(Scratch, ExclusiveDirectoryIsPrivateAndRefusesAnExistingName) {
  const fs::path target = dir / ".tmpABC123";
  ASSERT_TRUE(create_directory_exclusive(target).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits; 0700 leaves the group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0700U);

  auto again = create_directory_exclusive(target);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), std::errc::file_exists);

  // Only the last element is created, and a missing parent is told apart from a name already
  // taken.
  auto nested = create_directory_exclusive(dir / "missing" / "child");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().code(), std::errc::no_such_file_or_directory);
}

// The kept folder is the one written to and checked, whatever its path names later: a link put
// at the path (or another folder) is not followed, and neither is a link at the file's name.
TEST_F(Scratch, FilesInTheKeptFolderAreOpenedThroughItsDescriptor) {
  const fs::path kept = dir / ".tmpKept00";
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(kept);
  fs::create_directories(elsewhere);
  // From here on the folder is held by its descriptor, which still leads to it after the rename
  // below.
  ASSERT_TRUE(keep_folder(kept).has_value());
  fs::rename(kept, dir / "moved");
  // The old path now leads to elsewhere, so opening new.bin by its full path would create it
  // there.
  fs::create_directory_symlink(elsewhere, kept);

  auto file = OutputFile::create(kept / "new.bin");
  ASSERT_TRUE(file.has_value()) << file.error().text();
  ASSERT_TRUE(file->write_all("installer").has_value());
  ASSERT_TRUE(file->close().has_value());
  EXPECT_TRUE(fs::exists(dir / "moved" / "new.bin"));
  EXPECT_FALSE(fs::exists(elsewhere / "new.bin"));

  // The link's target does not exist, so an open that followed the link would create it; the last
  // check would then find it.
  fs::create_symlink(elsewhere / "target", dir / "moved" / "linked.bin");
  auto through_link = OutputFile::create(kept / "linked.bin");
  ASSERT_FALSE(through_link.has_value());
  // ELOOP is what Linux reports when a file is opened without following links and its last element
  // is one.
  EXPECT_EQ(through_link.error().code(), std::error_code(ELOOP, std::system_category()));
  EXPECT_FALSE(fs::exists(elsewhere / "target"));
}

TEST_F(Scratch, SystemFacts) {
  auto free_bytes = volume_free_bytes(dir);
  ASSERT_TRUE(free_bytes.has_value());
  EXPECT_GT(*free_bytes, 0U);
  EXPECT_FALSE(volume_free_bytes(dir / "does-not-exist").has_value());
  // The bound also catches a wrong unit: 16 GiB counted in KiB is 16,777,216, well below these
  // 67,108,864 bytes.
  EXPECT_GT(total_physical_memory().value(), 64U * 1024 * 1024);
  EXPECT_GE(logical_processor_count(), 1U);
}

TEST(Environment, TellsUnsetFromNotUnicode) {
  {
    ScopedEnv env("KP_TEST_VAR", "Zoë");
    EXPECT_EQ(environment_variable("KP_TEST_VAR").value(), "Zoë");
  }
  {
    // The variable is set, but the byte FF is never valid UTF-8; the caller learns that it exists
    // and cannot be used.
    ScopedEnv env("KP_TEST_VAR", std::string("bad\xff"));
    EXPECT_EQ(environment_variable("KP_TEST_VAR").error(), EnvError::NotUnicode);
  }
  {
    ScopedEnv env("KP_TEST_VAR", std::nullopt);
    EXPECT_EQ(environment_variable("KP_TEST_VAR").error(), EnvError::NotPresent);
  }
}

TEST(Utf8, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The invalid rows are a lead byte without its successor, an overlong slash, a surrogate
  // (U+D800), a value past U+10FFFF, a lone continuation byte and a sequence cut short after plain
  // text.
  const Case cases[] = {
      {"", true},           {"plain", true},           {"\xc3\xa9", true},        {"\xf0\x9f\xa6\x85", true},
      {"\xc3", false},      {"\xc0\xaf", false},        {"\xed\xa0\x80", false},   {"\xf4\x90\x80\x80", false},
      {"\x80", false},      {"a\xe2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(KnownFolders, FromHomeAndXdgVariables) {
  ScopedEnv home("HOME", "/home/ada");
  {
    // Both variables are cleared so that the settings of whoever runs the tests cannot replace the
    // defaults under HOME.
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    auto folders = known_folders().value();
    EXPECT_EQ(folders.profile, fs::path("/home/ada"));
    EXPECT_EQ(folders.roaming_data, fs::path("/home/ada/.config"));
    EXPECT_EQ(folders.local_data, fs::path("/home/ada/.local/share"));
    auto candidates = product_candidates(folders);
    EXPECT_EQ(candidates.machine_wide, fs::path("/opt/Kestrelpix/Kestrelpix"));
    // The per-user candidate is built on local_data, so it follows XDG_DATA_HOME when that is set
    // to an absolute path.
    EXPECT_EQ(candidates.per_user, fs::path("/home/ada/.local/share/Programs/Kestrelpix/Kestrelpix"));
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    ScopedEnv data("XDG_DATA_HOME", "relative/data");  // relative values are ignored
    auto folders = known_folders().value();
    EXPECT_EQ(folders.roaming_data, fs::path("/cfg"));
    EXPECT_EQ(folders.local_data, fs::path("/home/ada/.local/share"));
  }
}

TEST(KnownFolders, UnavailableWithoutHome) {
  ScopedEnv home("HOME", std::nullopt);
  auto folders = known_folders();
  // Without HOME the whole call fails, rather than returning some folders and leaving others
  // empty.
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error().text(), "Cannot get base dir");
}

TEST_F(Scratch, ProcessesReportTheirExitCode) {
  const fs::path three = write_file("three.sh", "#!/bin/sh\nexit 3\n", fs::perms::owner_all);
  auto process = start_process(three);
  ASSERT_TRUE(process.has_value()) << process.error().text();
  EXPECT_EQ(wait_for_exit(*process).value(), 3);

  // The shell replaces $# with the number of arguments, so exit code 0 means the program was
  // started with none.
  const fs::path no_args = write_file("args.sh", "#!/bin/sh\nexit $#\n", fs::perms::owner_all);
  auto counted = start_process(no_args);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(wait_for_exit(*counted).value(), 0);

  const fs::path killed = write_file("killed.sh", "#!/bin/sh\nkill -9 $$\n", fs::perms::owner_all);
  auto signalled = start_process(killed);
  ASSERT_TRUE(signalled.has_value());
  // A program ended by a signal has no exit code of its own; it is reported as 128 plus the
  // signal, here 137, as shells do.
  EXPECT_EQ(wait_for_exit(*signalled).value(), 128 + 9);
}

TEST_F(Scratch, HardeningIgnoresSigpipeHereButNotInStartedPrograms) {
  ASSERT_TRUE(harden_process().has_value());
  // The default action of SIGPIPE would end the test process at this line.
  ASSERT_EQ(::raise(SIGPIPE), 0);  // still running: ignored here
  // A program started from here gets the default back: SIGPIPE ends it.
  const fs::path piped = write_file("piped.sh", "#!/bin/sh\nkill -PIPE $$\nexit 0\n", fs::perms::owner_all);
  auto process = start_process(piped);
  ASSERT_TRUE(process.has_value()) << process.error().text();
  EXPECT_EQ(wait_for_exit(*process).value(), 128 + SIGPIPE);
}

TEST_F(Scratch, ProcessStartFailuresCarryTheirCategory) {
  auto missing = start_process(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(classify_io_error(missing.error()), InstallerError::Others);

  // No execute bit anywhere stops even root.
  const fs::path plain = write_file("plain.sh", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write);
  auto denied = start_process(plain);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(classify_io_error(denied.error()), InstallerError::Permission);
  EXPECT_EQ(denied.error().text(), "Permission denied (os error 13)");
}

TEST(Browser, OnlyWebAddressesAreOpened) {
  // Besides other schemes, the list holds an empty address, one without a host, one whose leading
  // dash could be read as an option, and two with a space or a line break.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.test/x", "", "http://",
                          "-http://x", "https://exa mple.test/", "https://example.test/\n"}) {
    auto result = open_in_browser(url);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error().code(), std::errc::invalid_argument) << url;
  }
}

TEST(StopWait, EndsAtTheDeadlineAtAStopOrWhenThePauseSaysSo) {
  using namespace std::chrono_literals;
  std::stop_source source;
  int pauses = 0;
  std::chrono::milliseconds longest{0};
  // Stands in for a real pause: it sleeps the step it is given and returns false, meaning nothing
  // happened and the wait goes on.
  auto counted = [&](std::chrono::milliseconds step) {
    ++pauses;
    longest = std::max(longest, step);
    std::this_thread::sleep_for(step);
    return false;
  };
  // Reaching the deadline counts as true, even when it had passed before the call.
  EXPECT_TRUE(wait_until_or_stop(WaitClock::now() - 1s, source.get_token(), counted));
  EXPECT_EQ(pauses, 0) << "a deadline already past waits for nothing";

  const auto started = WaitClock::now();
  EXPECT_TRUE(wait_until_or_stop(started + 150ms, source.get_token(), counted));
  EXPECT_GE(WaitClock::now() - started, 150ms) << "returned before its deadline";
  EXPECT_LE(longest, stop_poll_interval) << "slept longer than a stop may go unnoticed";
  // At least two pauses show that the 150 ms were cut into steps, between which a stop can be
  // noticed.
  EXPECT_GE(pauses, 2);

  int woken_after = 0;
  // A pause that returns true ends the wait with the same result as a deadline; only a stop gives
  // false. The minute-long deadline is never reached.
  EXPECT_TRUE(wait_until_or_stop(WaitClock::now() + 60s, source.get_token(), [&](std::chrono::milliseconds) {
    return ++woken_after == 3;  // the caller's own event, on the third step
  }));
  EXPECT_EQ(woken_after, 3);

  // A stop from another thread ends a wait without a deadline, and a later wait at once.
  std::jthread stopper([&] {
    // The delay gives the main thread time to be waiting already when the stop arrives.
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  sleep_until_stopped(source.get_token());
  EXPECT_TRUE(source.stop_requested());
  // A requested stop cannot be withdrawn, so the waits that need an unstopped source had to come
  // first. The counter is reset to show that this wait does not pause even once.
  pauses = 0;
  EXPECT_FALSE(wait_until_or_stop(WaitClock::now() + 60s, source.get_token(), counted));
  EXPECT_EQ(pauses, 0);
  EXPECT_FALSE(sleep_until_or_stop(WaitClock::now() + 60s, source.get_token()));
}

}  // namespace
}  // namespace kp::platform
