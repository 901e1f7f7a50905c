#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "startup.hpp"
#include "support/tmpfs_mount.hpp"

namespace kp::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DurationText, LargestUnitWithoutTrailingZeros) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::string text;
  };
  // The unit is the largest one in which the value reaches 1: 999999999ns stays in milliseconds as
  // 999.999999ms, while 1s + 1ns switches to seconds and keeps all nine decimals. Nothing goes
  // above seconds, so 3725s is not split into hours.
  const Case cases[] = {
      {1503ms, "1.503s"},
      {250100us, "250.1ms"},
      {2s, "2s"},
      {1s + 1ns, "1.000000001s"},
      {999999999ns, "999.999999ms"},
      {1ms, "1ms"},
      {12345ns, "12.345\u00b5s"},
      {1us, "1\u00b5s"},
      {999ns, "999ns"},
      {0ns, "0ns"},
      {3725s, "3725s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.duration), c.text) << c.duration.count();
}

TEST(TempDirName, PrefixAndSixAlphanumerics) {
  const std::regex shape("\\.tmp[A-Za-z0-9]{6}");
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(random_temp_dir_name(), shape));
  std::uint32_t n = 0;
  // Draws 0 to 5 give A to F, and 61, the last index among 62 letters and digits, gives 9.
  EXPECT_EQ(random_temp_dir_name([&] { return n++; }), ".tmpABCDEF");
  n = 61;
  EXPECT_EQ(random_temp_dir_name([&] { return n; }), ".tmp999999");
}

class PrepareInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    parent = fs::temp_directory_path() /
             ("kp-startup-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a run that was cut short may have left this directory behind.
    fs::remove_all(parent);
    fs::create_directories(parent);
  }
  void TearDown() override { fs::remove_all(parent); }
  fs::path parent;
};

TEST_F(PrepareInstaller, MakesAPrivateDirectoryWithAnEmptyInstallerFile) {
  auto installer = prepare_installer_file(parent);
  ASSERT_TRUE(installer.has_value()) << describe(installer.error());
  EXPECT_EQ(installer->filename(), "new.bin");
  EXPECT_EQ(installer->parent_path().parent_path(), parent);
  EXPECT_TRUE(std::regex_match(installer->parent_path().filename().string(), std::regex("\\.tmp[A-Za-z0-9]{6}")));
  EXPECT_EQ(fs::file_size(*installer), 0U);
  struct stat info {};
  ASSERT_EQ(::stat(installer->parent_path().c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: owner only.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  EXPECT_EQ(std::distance(fs::directory_iterator(parent), fs::directory_iterator()), 1);
}

TEST_F(PrepareInstaller, DrawsANewNameOnCollision) {
  fs::create_directory(parent / ".tmpAAAAAA");
  std::ofstream(parent / ".tmpAAAAAA" / "keep") << "untouched";
  int calls = 0;
  // The first six draws collide with the existing directory; the next six give "BBBBBB".
  auto installer = prepare_installer_file(parent, [&] { return calls++ < 6 ? 0U : 1U; });
  ASSERT_TRUE(installer.has_value());
  EXPECT_EQ(installer->parent_path().filename(), ".tmpBBBBBB");
  EXPECT_TRUE(fs::exists(parent / ".tmpAAAAAA" / "keep"));
}

TEST_F(PrepareInstaller, GivesUpAfterBoundedCollisionsAndOnOtherFailures) {
  fs::create_directory(parent / ".tmpAAAAAA");
  // A constant source yields the same taken name on each try, so this call returns only because
  // the retries are limited. Error 17 is EEXIST.
  auto stuck = prepare_installer_file(parent, [] { return 0U; });
  ASSERT_FALSE(stuck.has_value());
  EXPECT_NE(stuck.error().detail.find("os error 17"), std::string::npos);

  std::ofstream(parent / "a-file") << "not a directory";
  auto not_a_dir = prepare_installer_file(parent / "a-file");
  ASSERT_FALSE(not_a_dir.has_value());
  EXPECT_NE(describe(not_a_dir.error()).find("cannot create the temporary directory"), std::string::npos);
}

// The temporary folder on a noexec volume: the temporary directory goes to a private folder in
// the cache folder instead, unless that is noexec too (or cannot be had).
TEST_F(PrepareInstaller, NoexecTemporaryFolderFallsBackToAPrivateCacheFolder) {
  const fs::path temp = parent / "tmp";
  const fs::path cache = parent / "cache";
  fs::create_directories(temp);
  fs::create_directories(cache);
  auto cache_folder = [&]() -> std::expected<fs::path, Failure> { return cache; };

  const auto executable = download_parent(temp, cache_folder);
  EXPECT_EQ(executable.folder, temp);
  EXPECT_TRUE(executable.note.empty());

  test::TmpfsMount noexec(temp, MS_NOEXEC, "size=1m");
  if (!noexec.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  fs::create_directories(cache / "kestrelpix");
  ::chmod((cache / "kestrelpix").c_str(), 0755);  // left readable by others: made private
  const auto fallback = download_parent(temp, cache_folder);
  EXPECT_EQ(fallback.folder, cache / "kestrelpix");
  EXPECT_NE(fallback.note.find("does not allow programs to run"), std::string::npos) << fallback.note;
  struct stat info {};
  ASSERT_EQ(::stat(fallback.folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);

  auto no_cache = [&]() -> std::expected<fs::path, Failure> {
    return std::unexpected(Failure("Cannot get base dir", std::errc::no_such_file_or_directory));
  };
  EXPECT_EQ(download_parent(temp, no_cache).folder, temp);

  fs::remove_all(cache / "kestrelpix");
  fs::create_directory_symlink(parent, cache / "kestrelpix");
  EXPECT_EQ(download_parent(temp, cache_folder).folder, temp) << "a link is not a private folder";
  fs::remove(cache / "kestrelpix");

  test::TmpfsMount cache_noexec(cache, MS_NOEXEC, "size=1m");
  ASSERT_TRUE(cache_noexec.mounted());
  const auto neither = download_parent(temp, cache_folder);
  EXPECT_EQ(neither.folder, temp);
  EXPECT_NE(neither.note.find("neither"), std::string::npos) << neither.note;
}

}  // namespace
}  // namespace kp::startup
