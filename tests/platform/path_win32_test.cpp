// The Windows path type, held to std::filesystem::path's answers on the same system, and the
// file facts and changes that the outbox, the download and the launch make through the platform.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/win32_test.hpp"

namespace kp::wintest {
namespace {

// Gives wide text as UTF-8 for failure messages. It goes through Path::string(), the conversion
// that NarrowTextIsUtf8 checks.
std::string trace(std::wstring_view text) { return platform::Path(text).string(); }

TEST(WindowsPath, ElementsAreStdFilesystemOnes) {
  const wchar_t* cases[] = {
      L"",         L"new.bin",       L"C:",           L"C:\\",        L"C:\\x",     L"C:\\x\\y",
      L"C:\\x\\y\\", L"C:x",         L"C:/x/y",       L"C:\\\\x",     L"\\x",       L"a\\\\b",
      L"x\\",      L"\\\\server",    L"\\\\server\\share\\f",         L"D:\\Programs\\Kestrelpix\\Kestrelpix.exe",
  };
  for (const wchar_t* c : cases) {
    SCOPED_TRACE(trace(c));
    const platform::Path ours(c);
    const fs::path theirs(c);
    // The native text is compared, since comparing path objects could let different separators
    // pass as equal.
    EXPECT_EQ(ours.parent_path().native(), theirs.parent_path().native());
    EXPECT_EQ(ours.filename().native(), theirs.filename().native());
    EXPECT_EQ(ours.root_path().native(), theirs.root_path().native());
    EXPECT_EQ(ours.is_absolute(), theirs.is_absolute());
  }
}

TEST(WindowsPath, JoinsAsStdFilesystemDoes) {
  struct Case {
    const wchar_t* left;
    const wchar_t* right;
  };
  // The right side can replace some or all of the left: C:\x with D:\y gives D:\y, with \y gives
  // C:\y, and with C:y gives C:\x\y because the drive is the same. An empty right side adds a
  // separator, so x becomes x\.
  const Case cases[] = {
      {L"C:\\x", L"y"},  {L"C:\\x\\", L"y"},   {L"C:", L"y"},       {L"", L"y"},         {L"x", L""},
      {L"C:\\x", L"D:\\y"}, {L"C:\\x", L"\\y"}, {L"C:\\x", L"C:y"}, {L"C:\\x", L"D:y"},
      {L"C:\\Users\\ann\\AppData\\Local", L"Programs\\Kestrelpix\\Kestrelpix.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(trace(c.left) + " / " + trace(c.right));
    EXPECT_EQ((platform::Path(c.left) / platform::Path(c.right)).native(), (fs::path(c.left) / c.right).native());
  }
}

TEST(WindowsPath, NarrowTextIsUtf8) {
  // The escapes are the UTF-8 bytes of the wide name expected below, which keeps the test
  // independent of the source file's encoding.
  const std::string text = "C:\\K\xC3\xA9strel \xD1\x84\xD0\xBE\xD1\x82\xD0\xBE";
  const platform::Path path(text);
  EXPECT_EQ(path.native(), L"C:\\K\u00e9strel \u0444\u043e\u0442\u043e");
  EXPECT_EQ(path.string(), text);
  EXPECT_EQ((platform::Path(L"C:\\x") / "new.bin").native(), L"C:\\x\\new.bin");
  // Text that is not well formed is shown, not dropped.
  EXPECT_EQ(platform::Path(std::wstring(L"a\xD800")).string(), "a\xEF\xBF\xBD");
  // The byte FF cannot occur in UTF-8, so it becomes U+FFFD, just as the lone surrogate above
  // comes out as that character's three bytes.
  EXPECT_EQ(platform::Path(std::string("a\xFF")).native(), L"a\uFFFD");
}

class WindowsFileFacts : public ScratchTest {};

TEST_F(WindowsFileFacts, SizeExistenceAndTimeOfWhatIsThere) {
  write_file(dir() / L"report.envelope", "0123456789");
  EXPECT_TRUE(platform::path_exists(dir() / L"report.envelope"));
  EXPECT_TRUE(platform::path_exists(dir()));
  EXPECT_FALSE(platform::path_exists(dir() / L"missing"));

  EXPECT_EQ(platform::regular_file_size(dir() / L"report.envelope"), 10U);
  // A folder and a missing name give the same empty answer, so a caller cannot tell them apart by
  // the size.
  EXPECT_EQ(platform::regular_file_size(dir()), std::nullopt) << "a folder";
  EXPECT_EQ(platform::regular_file_size(dir() / L"missing"), std::nullopt);

  // The instant std::filesystem gives (to its whole seconds here), on the system clock.
  const auto written = platform::last_write_time(dir() / L"report.envelope");
  ASSERT_TRUE(written) << written.error().text();
  // The file clock may count from another epoch than the system clock, so the value is converted
  // before the two are compared.
  const auto theirs = std::chrono::file_clock::to_sys(fs::last_write_time(dir() / L"report.envelope"));
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*written), std::chrono::floor<std::chrono::seconds>(theirs));
  // The margin allows for a slow run, yet a time read in the wrong zone or from the wrong epoch
  // falls outside it.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *written), std::chrono::minutes(5));
  const auto missing = platform::last_write_time(dir() / L"missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().code() == std::errc::no_such_file_or_directory) << missing.error().text();
}

TEST_F(WindowsFileFacts, RenameReplacesAndRemoveTellsWhetherItDid) {
  write_file(dir() / L"a.tmp", "new");
  write_file(dir() / L"a.envelope", "old");
  // The target exists, and its old content must give way without a separate removal first.
  ASSERT_TRUE(platform::rename_file(dir() / L"a.tmp", dir() / L"a.envelope"));
  EXPECT_EQ(read_file(dir() / L"a.envelope"), "new");
  EXPECT_FALSE(fs::exists(dir() / L"a.tmp"));
  // The first rename used up the source, so the same source now fails as missing.
  const auto again = platform::rename_file(dir() / L"a.tmp", dir() / L"b.envelope");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().code() == std::errc::no_such_file_or_directory) << again.error().text();

  EXPECT_TRUE(platform::remove_file(dir() / L"a.envelope"));
  EXPECT_FALSE(fs::exists(dir() / L"a.envelope"));
  // The result says whether something was removed, so a second call on the same name is false.
  EXPECT_FALSE(platform::remove_file(dir() / L"a.envelope")) << "nothing left to remove";
  fs::create_directory(dir() / L"empty");
  // An empty folder is removed by the same call as a file.
  EXPECT_TRUE(platform::remove_file(dir() / L"empty"));
  EXPECT_FALSE(fs::exists(dir() / L"empty"));
}

TEST_F(WindowsFileFacts, ListingHoldsTheRegularFilesOnly) {
  write_file(dir() / L"one.envelope", "1");
  write_file(dir() / L"K\u00e9strel.crash", "22");
  fs::create_directory(dir() / L"folder.envelope");
  // This file has a matching name but lies one level down; it must stay out because the listing
  // does not descend.
  write_file(dir() / L"folder.envelope" / L"inside.envelope", "333");
  auto files = platform::regular_files_in(dir());
  // The test does not rely on the order of the listing. After sorting, K comes before o.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  ASSERT_EQ(files.size(), 2U);
  EXPECT_EQ(files[0].path, dir() / L"K\u00e9strel.crash");
  EXPECT_EQ(files[0].size, 2U);
  EXPECT_EQ(files[1].path, dir() / L"one.envelope");
  EXPECT_EQ(files[1].size, 1U);
  // Exact equality: the listing's time must be as precise as the one from a separate query.
  EXPECT_EQ(files[1].written, platform::last_write_time(dir() / L"one.envelope").value());
  // A missing folder lists as empty, so callers need no check beforehand.
  EXPECT_TRUE(platform::regular_files_in(dir() / L"missing").empty());
}

TEST_F(WindowsFileFacts, PrivateFolderIsMadeWithItsParents) {
  const fs::path outbox = dir() / L"cache" / L"kestrelpix-installer" / L"outbox";
  ASSERT_TRUE(platform::ensure_private_directory(outbox));
  EXPECT_TRUE(fs::is_directory(outbox));
  EXPECT_TRUE(platform::ensure_private_directory(outbox)) << "an existing one is used";
  write_file(dir() / L"file", "x");
  // An existing folder is accepted, but a file in its place is a failure.
  EXPECT_FALSE(platform::ensure_private_directory(dir() / L"file")) << "not a folder";
}

}  // namespace
}  // namespace kp::wintest
