// Authenticode through WinVerifyTrust on files that tests/windows/run signed with a certificate
// it made a moment before, and holding the verified file until it has been started.
//
// Wine checks the signature's digest over the file but does not enforce trusted roots: under
// Wine a file signed by our self-made, untrusted root passes, where Windows would refuse it
// (CERT_E_UNTRUSTEDROOT) unless that root were in the user's root store. So the refusal of an
// untrusted root cannot be shown here, and the "signed" cases below rely on Wine's leniency.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support.hpp"

namespace kp::wintest {
namespace {

const platform::SignatureTrust system_trust{};

class WindowsSignature : public ScratchTest {
 protected:
  // A private copy, so that holding or changing it never touches the shared fixtures.
  fs::path copy_of(const wchar_t* fixture) {
    const fs::path copy = dir() / L"new.bin";
    fs::copy_file(fixtures() / fixture, copy, fs::copy_options::overwrite_existing);
    return copy;
  }
};

TEST_F(WindowsSignature, RefusedFiles) {
  write_file(dir() / L"page.html", "<html>404 Not Found</html>");
  struct Case {
    fs::path file;
    std::uint32_t code;
  };
  const Case cases[] = {
      {fixtures() / L"unsigned.exe", 0x800B0100},  // TRUST_E_NOSIGNATURE
      {fixtures() / L"tampered.exe", 0x80096010},  // TRUST_E_BAD_DIGEST: signed, then one byte changed
      {dir() / L"page.html", 0x800B0003},          // TRUST_E_SUBJECT_FORM_UNKNOWN: a downloaded error page
      {dir() / L"missing.exe", 2},                 // ERROR_FILE_NOT_FOUND: deleted before the check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto verified = platform::verify_program(c.file, system_trust);
    ASSERT_FALSE(verified);
    EXPECT_EQ(static_cast<std::uint32_t>(verified.error().code().value()), c.code) << verified.error().text();
    EXPECT_EQ(classify_io_error(verified.error()), InstallerError::Others);
  }
}

TEST_F(WindowsSignature, VerifiedFileIsHeldUntilItHasStarted) {
  const fs::path program = copy_of(L"signed.exe");
  auto verified = platform::verify_program(program, system_trust);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->path(), fs::absolute(program));

  // Between the check and the start nobody may change, replace or remove the file.
  auto writer = platform::OutputFile::create(program);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().code().value(), 32);  // ERROR_SHARING_VIOLATION
  std::error_code ec;
  fs::rename(program, dir() / L"moved.bin", ec);
  EXPECT_TRUE(ec) << "the verified file could be renamed";
  EXPECT_FALSE(fs::remove(program, ec));
  EXPECT_TRUE(fs::exists(program));

  auto process = platform::start_verified(*verified);
  ASSERT_TRUE(process) << process.error().text();
  auto exit_code = platform::wait_for_exit(*process);
  ASSERT_TRUE(exit_code) << exit_code.error().text();
  EXPECT_EQ(*exit_code, 3);

  // Released with the VerifiedProgram, the file is free again.
  *verified = platform::VerifiedProgram();
  auto after = platform::OutputFile::create(program);
  EXPECT_TRUE(after) << after.error().text();
}

TEST_F(WindowsSignature, FileOpenForWritingIsNotVerified) {
  // A writer that is still at work when the check comes must not get the file changed after it.
  const fs::path program = copy_of(L"signed.exe");
  std::ofstream writer(program, std::ios::binary | std::ios::app);
  ASSERT_TRUE(writer.is_open());
  auto verified = platform::verify_program(program, system_trust);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().code().value(), 32);  // ERROR_SHARING_VIOLATION
}

TEST_F(WindowsSignature, OnlyTheSystemStoreIsAvailable) {
  const fs::path program = copy_of(L"signed.exe");
  auto verified = platform::verify_program(program, platform::SignatureTrust{.extra_anchors_pem = {}, .use_system_store = false});
  ASSERT_FALSE(verified);
  EXPECT_EQ(classify_io_error(verified.error()), InstallerError::Others);
}

TEST(WindowsVerifiedStart, EmptyProgramIsNotStarted) {
  auto process = platform::start_verified(platform::VerifiedProgram());
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().code().value(), 6);  // ERROR_INVALID_HANDLE
}

}  // namespace
}  // namespace kp::wintest
