// The system facts under the real Win32 calls: temporary folder, free space, memory,
// processors, environment, known folders and the product's install locations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "platform/stop_wait.hpp"
#include "support/win32_test.hpp"

namespace kp::wintest {
namespace {

std::wstring without_trailing_separator(std::wstring text) {
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  return text;
}

TEST(WindowsTempFolder, IsAnExistingAbsoluteFolder) {
  // Wine has no GetTempPath2W, so this runs the GetTempPathW fallback there.
  auto folder = platform::temp_folder();
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_TRUE(folder->is_absolute()) << *folder;
  EXPECT_TRUE(fs::is_directory(std_path(*folder))) << *folder;
}

TEST(WindowsTempFolder, RelativeSettingIsJoinedToTheWorkingDirectory) {
  ScopedVariable tmp(L"TMP", L"kp-relative-temp");
  ScopedVariable temp(L"TEMP", L"kp-relative-temp");
  auto folder = platform::temp_folder();
  ASSERT_TRUE(folder) << folder.error().text();
  ASSERT_TRUE(folder->is_absolute()) << *folder;
  EXPECT_EQ(without_trailing_separator(folder->native()),
            without_trailing_separator((fs::current_path() / L"kp-relative-temp").native()));
}

TEST(WindowsTempFolder, LongSettingGrowsTheBuffer) {
  // Longer than the first buffer, within the MAX_PATH that GetTempPathW allows.
  const std::wstring long_name = L"C:\\" + std::wstring(200, L'k');
  ScopedVariable tmp(L"TMP", long_name);
  ScopedVariable temp(L"TEMP", long_name);
  auto folder = platform::temp_folder();
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(without_trailing_separator(folder->native()), long_name);
}

class WindowsFreeSpace : public ScratchTest {};

TEST_F(WindowsFreeSpace, IsWithinTheVolumeSize) {
  auto free_bytes = platform::volume_free_bytes(dir() / L"new.bin");
  ASSERT_TRUE(free_bytes) << free_bytes.error().text();
  const fs::space_info space = fs::space(dir());
  EXPECT_GT(*free_bytes, 0U);
  EXPECT_LE(*free_bytes, space.capacity);
  // The cluster product against GetDiskFreeSpaceExW's byte count (taken a moment apart, on a
  // disk that others may be writing to).
  const std::uint64_t reference = space.available;
  const std::uint64_t difference = *free_bytes > reference ? *free_bytes - reference : reference - *free_bytes;
  EXPECT_LE(difference, std::uint64_t{256} << 20) << *free_bytes << " against " << reference;
}

TEST_F(WindowsFreeSpace, MissingVolumeFails) {
  // A fresh Wine prefix maps only C: and Z:.
  auto free_bytes = platform::volume_free_bytes(L"Q:\\nowhere\\new.bin");
  ASSERT_FALSE(free_bytes);
  EXPECT_EQ(free_bytes.error().code().category(), windows_category());
  EXPECT_EQ(classify_io_error(free_bytes.error()), InstallerError::Others);
}

std::optional<std::uint64_t> host_memory_bytes() {
  // Under Wine the host's /proc is reachable through drive Z:.
  std::ifstream meminfo("Z:\\proc\\meminfo");
  std::string key;
  std::uint64_t kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemTotal:") return kib * 1024;
    meminfo.ignore(256, '\n');
  }
  return std::nullopt;
}

TEST(WindowsSystemFacts, MemoryAndProcessorsMatchTheMachine) {
  auto memory = platform::total_physical_memory();
  ASSERT_TRUE(memory) << memory.error().text();
  EXPECT_GE(*memory, 64U << 20);
  if (auto host = host_memory_bytes()) {
    const std::uint64_t difference = *memory > *host ? *memory - *host : *host - *memory;
    EXPECT_LE(difference, *host / 100) << "Windows says " << *memory << ", the host " << *host;
  }

  const std::uint32_t processors = platform::logical_processor_count();
  EXPECT_GE(processors, 1U);
  if (auto expected = platform::environment_variable("KP_EXPECT_PROCESSORS")) {
    EXPECT_EQ(std::to_string(processors), *expected);
  }
}

TEST(WindowsEnvironment, TellsUnsetFromNotUnicode) {
  {
    ScopedVariable unset(L"KP_TEST_VARIABLE", std::nullopt);
    EXPECT_EQ(platform::environment_variable("KP_TEST_VARIABLE").error(), platform::EnvError::NotPresent);
  }
  {
    ScopedVariable ascii(L"KP_TEST_VARIABLE", L"ann");
    EXPECT_EQ(platform::environment_variable("KP_TEST_VARIABLE").value_or("?"), "ann");
  }
  {
    // Beyond the first 64-unit buffer, and outside the basic plane: UTF-16 in, UTF-8 out.
    const std::wstring long_value = std::wstring(100, L'x') + L"\u00e9\U0001F985";
    ScopedVariable wide(L"KP_TEST_VARIABLE", long_value);
    EXPECT_EQ(platform::environment_variable("KP_TEST_VARIABLE").value_or("?"),
              std::string(100, 'x') + "\xC3\xA9\xF0\x9F\xA6\x85");
  }
  {
    ScopedVariable lone_surrogate(L"KP_TEST_VARIABLE", std::wstring(L"an") + wchar_t{0xD800} + L"n");
    EXPECT_EQ(platform::environment_variable("KP_TEST_VARIABLE").error(), platform::EnvError::NotUnicode);
  }
  // The name itself is UTF-8 too.
  {
    ScopedVariable named(L"KP_\u00c9T\u00c9", L"summer");
    EXPECT_EQ(platform::environment_variable("KP_\xC3\x89T\xC3\x89").value_or("?"), "summer");
  }
  EXPECT_EQ(platform::environment_variable("KP_\xFF").error(), platform::EnvError::NotPresent);
}

TEST(WindowsEnvironment, EmptyValueIsSet) {
  // The suite (tests/wine_gtest_test.py) sets KP_TEST_EMPTY= (the C runtime cannot set an empty value).
  auto value = platform::environment_variable("KP_TEST_EMPTY");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "");
}

TEST(WindowsKnownFolders, ProfileRoamingAndLocalData) {
  auto folders = platform::known_folders();
  ASSERT_TRUE(folders) << folders.error().text();
  for (const platform::Path* folder : {&folders->profile, &folders->roaming_data, &folders->local_data}) {
    EXPECT_TRUE(folder->is_absolute()) << *folder;
    EXPECT_TRUE(fs::is_directory(std_path(*folder))) << *folder;
  }
  // The three asked-for folders, not three of a kind: both data folders sit in the profile.
  EXPECT_EQ(folders->roaming_data.parent_path().parent_path(), folders->profile);
  EXPECT_EQ(folders->local_data.parent_path().parent_path(), folders->profile);
  EXPECT_EQ(folders->roaming_data.filename(), L"Roaming");
  EXPECT_EQ(folders->local_data.filename(), L"Local");

  auto cache = platform::cache_folder();
  ASSERT_TRUE(cache) << cache.error().text();
  EXPECT_EQ(*cache, folders->local_data);
}

TEST(WindowsProductCandidates, MachineWideIsWrittenOutPerUserIsUnderLocalData) {
  struct Case {
    const wchar_t* local_data;
    const wchar_t* per_user;
  };
  const Case cases[] = {
      {L"C:\\Users\\ann\\AppData\\Local", L"C:\\Users\\ann\\AppData\\Local\\Programs\\Kestrelpix\\Kestrelpix.exe"},
      {L"C:\\Users\\ann\\AppData\\Local\\", L"C:\\Users\\ann\\AppData\\Local\\Programs\\Kestrelpix\\Kestrelpix.exe"},
      {L"D:\\", L"D:\\Programs\\Kestrelpix\\Kestrelpix.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fs::path(c.local_data).string());
    const platform::KnownFolders folders{.profile = L"C:\\Users\\ann",
                                         .roaming_data = L"C:\\Users\\ann\\AppData\\Roaming",
                                         .local_data = c.local_data};
    const platform::ProductCandidates candidates = platform::product_candidates(folders);
    EXPECT_EQ(candidates.machine_wide.native(), L"C:\\Program Files\\Kestrelpix\\Kestrelpix.exe");
    EXPECT_EQ(candidates.per_user.native(), c.per_user);
  }
}

TEST(WindowsHardening, DllSearchIsRestricted) {
  auto hardened = platform::harden_process();
  EXPECT_TRUE(hardened) << hardened.error().text();
}

// A stop requested on another thread just as the wait begins or while it sleeps, many times over:
// the moment at which a wait on a std::stop_callback could lose its wake-up here and never return
// (a hang is this test's failure, ended by CTest's time limit).
TEST(WindowsStopWait, AStopFromAnotherThreadAlwaysEndsTheWait) {
  for (int round = 0; round < 200; ++round) {
    std::stop_source source;
    std::jthread stopper([&source, round] {
      if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
      source.request_stop();
    });
    platform::sleep_until_stopped(source.get_token());
    EXPECT_TRUE(source.stop_requested()) << "round " << round;
  }
}

}  // namespace
}  // namespace kp::wintest
