// The private directory, the empty installer file and the installer file's writer.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/win32_test.hpp"

namespace kp::wintest {
namespace {

// Each fixture in this file is ScratchTest under its own name, so the tests group by subject and
// take their working folder from dir().
class WindowsDirectory : public ScratchTest {};

TEST_F(WindowsDirectory, CreatedOnceThenExisting) {
  const fs::path target = dir() / L".tmpAb3dE9";
  auto created = platform::create_directory_exclusive(target);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(fs::is_directory(target));

  // Start-up draws a new name on exactly this condition, so it must hold for the Windows code.
  auto again = platform::create_directory_exclusive(target);
  // The second call gets the same name and must fail; quietly accepting the existing folder would
  // let two runs share one.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().code() == std::errc::file_exists) << again.error().text();
  // A name collision has a portable condition but no kind of its own, so the caller has to look at
  // the code and not at the classification.
  EXPECT_EQ(classify_io_error(again.error()), InstallerError::Others);
  // The number is checked as well, because ERROR_FILE_EXISTS (80) also compares equal to
  // file_exists and would pass the condition alone.
  EXPECT_TRUE(again.error().text().ends_with(" (os error 183)")) << again.error().text();

  // A file of that name blocks it the same way.
  write_file(dir() / L"taken", "x");
  auto over_file = platform::create_directory_exclusive(dir() / L"taken");
  ASSERT_FALSE(over_file);
  EXPECT_TRUE(over_file.error().code() == std::errc::file_exists) << over_file.error().text();
}

// The SIDs (as text) that a folder's access list grants anything to, read back from the system.
std::vector<std::wstring> granted_sids(const fs::path& folder) {
  // The list points into the descriptor's memory, so only the descriptor is freed, and only after
  // every SID has been turned into a string of its own.
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                    nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<std::wstring> sids;
  // The null test comes first in the condition because a folder without an access list, or a
  // failed query, leaves nothing to count.
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* entry = nullptr;
    // Only plain allow entries are collected: a deny entry grants nothing, and the type must be
    // known before the cast below, since other entry types may be laid out differently.
    if (!::GetAce(acl, i, &entry) || static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* text = nullptr;
    // The SID is stored inside the entry, starting at SidStart, so that member's address is the
    // SID itself.
    if (::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, &text)) {
      sids.emplace_back(text);
      ::LocalFree(text);
    }
  }
  // A null list gives everyone full access, while an empty one gives access to nobody. The marker
  // keeps the two apart, as both would otherwise return no SIDs.
  if (acl == nullptr) sids.emplace_back(L"null access list: everyone");
  ::LocalFree(descriptor);
  return sids;
}

// Asks the process token for its user and returns that user's SID as text, in the form
// granted_sids returns, so the two can be compared directly.
std::wstring own_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // The first query has no buffer and is expected to fail; it only stores the needed size.
  // TOKEN_USER is followed by the SID it points to, so its sizeof would be too small.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> record(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, record.data(), size, &size));
  ::CloseHandle(token);
  // User.Sid points into record, which therefore has to stay alive until the conversion is done.
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(record.data())->User.Sid, &text));
  // A wstring cannot be built from a null pointer, which is what text still is if the conversion
  // failed.
  std::wstring sid = text != nullptr ? text : L"";
  ::LocalFree(text);
  return sid;
}

// The temporary folder and the crash outbox are the user's alone, whatever their parent grants:
// no Everyone, Users or Authenticated Users. An outbox left open to others is made private.
TEST_F(WindowsDirectory, PrivateFoldersGrantNoOtherUsers) {
  // Made by hand with a wide-open list, to stand for an outbox that already exists and has to be
  // closed to others.
  const fs::path open_folder = dir() / L"open-outbox";
  {
    // The P protects the list from inherited entries. Each entry allows full access (FA) and is
    // inherited by files and subfolders (OICI): for Everyone (WD), for Users (BU) and for the user
    // running the test.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;WD)(A;OICI;FA;;;BU)(A;OICI;FA;;;" + own_sid() + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The system allocates the descriptor, and CreateDirectoryW reads it through attributes, so it
    // is freed only after the folder exists.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                       nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    ASSERT_TRUE(::CreateDirectoryW(open_folder.c_str(), &attributes));
    ::LocalFree(descriptor);
    // Proves the starting point: if Everyone were not granted here, the last case below would pass
    // even when ensure_private_directory changed nothing.
    const auto before = granted_sids(open_folder);
    ASSERT_NE(std::find(before.begin(), before.end(), L"S-1-1-0"), before.end()) << "the fixture grants Everyone";
  }
  struct Case {
    const char* name;
    fs::path folder;
    // Both platform functions fit this signature, so one loop can check folders made in either
    // way.
    std::function<std::expected<void, Failure>(const platform::Path&)> make;
  };
  // The new outbox has a parent, cache, that does not exist yet, and the last folder exists
  // already. create_directory_exclusive would refuse both, so they go to ensure_private_directory.
  const Case cases[] = {
      {"temporary folder", dir() / L".tmpPr1v8t", platform::create_directory_exclusive},
      {"new outbox", dir() / L"cache" / L"outbox", platform::ensure_private_directory},
      {"outbox that granted others", open_folder, platform::ensure_private_directory},
  };
  const std::wstring user = own_sid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = c.make(c.folder);
    ASSERT_TRUE(made) << made.error().text();
    const auto sids = granted_sids(c.folder);
    // These are the fixed SIDs of Everyone, Users and Authenticated Users, then the marker
    // granted_sids adds for a null list.
    for (const wchar_t* other : {L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-11", L"null access list: everyone"}) {
      EXPECT_EQ(std::find(sids.begin(), sids.end(), other), sids.end()) << fs::path(other).string();
    }
    // Without this check, a list that grants nobody anything would pass the loop above.
    EXPECT_NE(std::find(sids.begin(), sids.end(), user), sids.end()) << "the user keeps access";
    // Files made inside inherit the list on Windows; Wine gives a new file its Unix mode instead
    // (no inheritance), which the folder's 0700 keeps others from reaching.
  }
}

// A virus scanner opens a fresh file for a moment; removing the temporary folder meanwhile
// fails, and is tried again until the scanner lets go, for up to 5 seconds.
TEST_F(WindowsDirectory, RemovalWaitsForAProgramThatHoldsAFile) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    DWORD sharing;  // the holder's: without delete sharing, or with it (the deletion is left pending)
    // With a limit of 5 seconds, a hold of 2 s ends while removal is still being tried, and one of
    // 7 s outlasts it.
    std::chrono::milliseconds hold;
    DWORD code;  // 0: removed
  };
  const Case cases[] = {
      {"held without delete sharing", FILE_SHARE_READ, 2s, 0},
      {"held with delete sharing", FILE_SHARE_READ | FILE_SHARE_DELETE, 2s, 0},
      {"held past the limit", FILE_SHARE_READ, 7s, ERROR_SHARING_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir() / L".tmpHeld1";
    ASSERT_TRUE(platform::create_directory_exclusive(folder));
    ASSERT_TRUE(platform::create_directory_exclusive(folder / L"sub"));
    write_file(folder / L"new.bin", "installer");
    write_file(folder / L"sub" / L"scanned.tmp", "data");
    // The sharing mode decides how deletion is disturbed: without FILE_SHARE_DELETE it is refused
    // outright, with it the deletion is accepted but may complete only when this handle closes.
    HANDLE held = ::CreateFileW((folder / L"sub" / L"scanned.tmp").c_str(), GENERIC_READ, c.sharing, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    {
      // The thread owns the closing of the handle. As a jthread it is joined at the end of this
      // block, even when an assertion returns early, so the handle is closed by the time the block
      // is left.
      std::jthread scanner([held, hold = c.hold] {
        std::this_thread::sleep_for(hold);
        ::CloseHandle(held);
      });
      // What a single try meets while the file is held.
      std::error_code once;
      fs::remove(folder / L"sub", once);
      EXPECT_TRUE(once) << "the held file did not keep its folder";

      auto removed = platform::remove_directory_tree(folder);
      if (c.code == 0) {
        EXPECT_TRUE(removed) << removed.error().text();
        EXPECT_FALSE(fs::exists(folder));
      } else {
        ASSERT_FALSE(removed);
        // The error must be the held file's sharing violation (32), not the follow-on error that
        // its folder is not empty.
        EXPECT_EQ(static_cast<DWORD>(removed.error().code().value()), c.code) << removed.error().text();
        EXPECT_TRUE(removed.error().text().ends_with(" (os error 32)")) << removed.error().text();
      }
    }
    // In the 7 s case removal gives up at about 5 s, the join waits out the rest, and this call
    // then succeeds. The next case reuses the folder name, so it must be gone by then.
    ASSERT_TRUE(platform::remove_directory_tree(folder));  // let go of now
    EXPECT_FALSE(fs::exists(folder));
  }
}

TEST_F(WindowsDirectory, MissingParentIsNotACollision) {
  // Start-up answers file_exists by drawing another name. A missing parent must look different,
  // since no new name could ever succeed there.
  auto created = platform::create_directory_exclusive(dir() / L"missing" / L".tmpAb3dE9");
  ASSERT_FALSE(created);
  EXPECT_FALSE(created.error().code() == std::errc::file_exists);
  EXPECT_TRUE(created.error().code() == std::errc::no_such_file_or_directory) << created.error().text();
}

TEST_F(WindowsDirectory, NonAsciiNamesSurviveTheRoundTrip) {
  // The name mixes é with Cyrillic letters, which neither code page 1252 nor 1251 holds together,
  // so a detour through such narrow text would damage it.
  const fs::path target = dir() / L"K\u00e9strel \u0444\u043e\u0442\u043e";
  ASSERT_TRUE(platform::create_directory_exclusive(target));
  ASSERT_TRUE(platform::create_empty_file(target / L"new.bin"));
  EXPECT_TRUE(fs::exists(target / L"new.bin"));
}

class WindowsEmptyFile : public ScratchTest {};

TEST_F(WindowsEmptyFile, CreatedOrTruncated) {
  const fs::path installer = dir() / L"new.bin";
  ASSERT_TRUE(platform::create_empty_file(installer));
  EXPECT_EQ(fs::file_size(installer), 0U);

  // Unlike the exclusive folder, an existing file is no error here: it is emptied and used.
  write_file(installer, "old installer bytes");
  auto truncated = platform::create_empty_file(installer);
  ASSERT_TRUE(truncated) << truncated.error().text();
  EXPECT_EQ(fs::file_size(installer), 0U);

  // Parents are not created; the missing folder is reported.
  auto missing = platform::create_empty_file(dir() / L"gone" / L"new.bin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().code() == std::errc::no_such_file_or_directory) << missing.error().text();
}

class WindowsOutputFile : public ScratchTest {};

TEST_F(WindowsOutputFile, WritesEveryByteAndReplacesOldContent) {
  const fs::path path = dir() / L"new.bin";
  write_file(path, std::string(50'000, 'o'));
  auto file = platform::OutputFile::create(path);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_TRUE(file->is_open());

  std::string expected;
  // The pieces come to 890 bytes (10 of 8, 90 of 9), so with the 70,000 that follow the file must
  // hold 70,890.
  for (int i = 0; i < 100; ++i) expected += "chunk " + std::to_string(i) + ";";
  expected += std::string(70'000, '\x7f');
  // The split after 10 bytes shows that a write continues where the last one ended. The empty
  // write must count as success although it moves no bytes.
  ASSERT_TRUE(file->write_all(std::string_view(expected).substr(0, 10)));
  ASSERT_TRUE(file->write_all(std::string_view(expected).substr(10)));
  ASSERT_TRUE(file->write_all(""));
  ASSERT_TRUE(file->close());
  EXPECT_FALSE(file->is_open());
  EXPECT_TRUE(file->close());  // closing twice is harmless
  EXPECT_EQ(read_file(path), expected);

  // Writing after close has to come back as an ordinary Windows failure.
  auto late = file->write_all("more");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code().category(), windows_category());
}

TEST_F(WindowsOutputFile, NobodyElseWritesWhileItIsOpen) {
  const fs::path path = dir() / L"new.bin";
  auto file = platform::OutputFile::create(path);
  ASSERT_TRUE(file) << file.error().text();
  auto second = platform::OutputFile::create(path);
  ASSERT_FALSE(second);
  // Compared by number, because a sharing violation has no portable condition to compare with.
  EXPECT_EQ(second.error().code().value(), 32) << second.error().text();  // ERROR_SHARING_VIOLATION

  // A move hands the handle over; the moved-from file no longer owns it.
  platform::OutputFile moved = std::move(*file);
  // If the source still held the handle, it would be closed a second time when file is destroyed.
  EXPECT_FALSE(file->is_open());
  ASSERT_TRUE(moved.write_all("abc"));
  ASSERT_TRUE(moved.close());
  EXPECT_EQ(read_file(path), "abc");
}

TEST_F(WindowsOutputFile, MissingFolderFails) {
  auto file = platform::OutputFile::create(dir() / L"gone" / L"new.bin");
  ASSERT_FALSE(file);
  // Code 3 says the folder is missing; code 2, a missing file, would compare equal to the same
  // portable condition.
  EXPECT_EQ(file.error().code().value(), 3);  // ERROR_PATH_NOT_FOUND
  EXPECT_EQ(classify_io_error(file.error()), InstallerError::Others);
}

class WindowsInputFile : public ScratchTest {};

TEST_F(WindowsInputFile, OnlyDiskFilesAreReadAndAPipeIsNeverWaitedFor) {
  const fs::path path = dir() / L"report.envelope";
  write_file(path, "0123456789");
  auto file = platform::InputFile::open_regular(path);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->size(), 10U);
  char middle[4] = {};
  // Four bytes from offset 3 are the bytes 3 to 6, "3456".
  ASSERT_TRUE(file->read_at(3, middle, sizeof middle));
  EXPECT_EQ(std::string(middle, sizeof middle), "3456");
  // Only two bytes are left from offset 8, and a short read is a failure, not a partial result.
  EXPECT_FALSE(file->read_at(8, middle, sizeof middle)) << "past the end";
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  EXPECT_EQ(platform::read_regular_file(path, 10).value(), "0123456789");
  EXPECT_FALSE(platform::read_regular_file(path, 9)) << "larger than allowed";

  EXPECT_FALSE(platform::InputFile::open_regular(dir())) << "a directory";
  const std::wstring pipe_name = L"\\\\.\\pipe\\kp-input-file-test";
  // The server end never writes, so a reader that opened this pipe could wait forever; it has to
  // be turned away when it is opened.
  const HANDLE server = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0,
                                          nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(platform::InputFile::open_regular(fs::path(pipe_name))) << "a pipe";
  ::CloseHandle(server);
}

TEST_F(WindowsInputFile, OnlyAnOwnRealDirectoryServesAsTheOutbox) {
  EXPECT_TRUE(platform::is_own_directory(dir()));
  write_file(dir() / L"file", "x");
  EXPECT_FALSE(platform::is_own_directory(dir() / L"file"));
  EXPECT_FALSE(platform::is_own_directory(dir() / L"missing"));
}

}  // namespace
}  // namespace kp::wintest
