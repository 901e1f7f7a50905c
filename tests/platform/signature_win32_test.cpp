// Authenticode through WinVerifyTrust on files that the suite signed (tests/harness/pki.py) with a
// certificate it made a moment before, the publisher pin, and holding the verified file until it
// has been started (and no longer).
//
// Wine checks the signature's digest over the file but does not enforce trusted roots: under
// Wine a file signed by our self-made, untrusted root passes, where Windows would refuse it
// (CERT_E_UNTRUSTEDROOT) unless that root were in the user's root store. So the refusal of an
// untrusted root cannot be shown here, and the "signed" cases below rely on Wine's leniency.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32_platform.hpp"
#include "support/win32_test.hpp"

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
    std::string_view reason;  // how the failure's text starts
  };
  const Case cases[] = {
      {fixtures() / L"unsigned.exe", 0x800B0100, "no signature"},  // TRUST_E_NOSIGNATURE
      {fixtures() / L"tampered.exe", 0x80096010, "bad digest"},    // TRUST_E_BAD_DIGEST: one byte changed
      {dir() / L"page.html", 0x800B0003, "no signature"},          // TRUST_E_SUBJECT_FORM_UNKNOWN: an error page
      {dir() / L"missing.exe", 2, ""},                             // ERROR_FILE_NOT_FOUND: deleted before the check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto verified = platform::verify_program(c.file, system_trust);
    ASSERT_FALSE(verified);
    EXPECT_EQ(static_cast<std::uint32_t>(verified.error().code().value()), c.code) << verified.error().text();
    EXPECT_TRUE(verified.error().text().starts_with(c.reason)) << verified.error().text();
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

  auto process = platform::start_verified(std::move(*verified));
  ASSERT_TRUE(process) << process.error().text();
  auto exit_code = platform::wait_for_exit(*process);
  ASSERT_TRUE(exit_code) << exit_code.error().text();
  EXPECT_EQ(*exit_code, 3);
}

TEST_F(WindowsSignature, TemporaryFolderGoesAfterTheInstallerHasRun) {
  // As the installing step does it: check, start, wait, then remove the folder while the step's
  // own variables are still in scope.
  const fs::path folder = dir() / L"run";
  ASSERT_TRUE(platform::create_directory_exclusive(folder));
  const fs::path program = folder / L"new.bin";
  fs::copy_file(fixtures() / L"signed.exe", program);
  auto verified = platform::verify_program(program, system_trust);
  ASSERT_TRUE(verified) << verified.error().text();
  auto process = platform::start_verified(std::move(*verified));
  ASSERT_TRUE(process) << process.error().text();
  ASSERT_EQ(platform::wait_for_exit(*process).value_or(-1), 3);

  std::error_code ec;
  fs::remove_all(folder, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(folder));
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

// Authenticode's digest does not cover the certificate table, nor (for WinVerifyTrust) anything
// after it: bytes put there reach the started program's file unchecked. Only the signature, its
// zero padding and time stamps may sit there, and the signature only as the DER its signer wrote.
TEST_F(WindowsSignature, NothingButTheSignatureOutsideTheSignedBytes) {
  struct Case {
    const wchar_t* fixture;
    std::string_view refusal;  // empty: accepted
  };
  const Case cases[] = {
      {L"signed.exe", ""},
      {L"stamped.exe", ""},  // an RFC 3161 time stamp
      {L"blob.exe", "bad digest: an unsigned attribute that is not a time stamp"},
      {L"nested.exe", "bad digest: an unsigned attribute that is not a time stamp (1.3.6.1.4.1.311.2.4.1)"},
      {L"padded.exe", "bad digest: bytes beside the signature in the certificate table"},
      // Envelope bytes that the signature does not cover, which WinVerifyTrust takes. (Wine's
      // refuses wrong tags and a re-spelt signer name itself; those rules are shown on Linux.)
      {L"parameters.exe", "bad digest: the signature carries bytes it does not cover: a listed digest algorithm carries parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fs::path(c.fixture).string());
    auto verified = platform::verify_program(fixtures() / c.fixture, system_trust);
    if (c.refusal.empty()) {
      EXPECT_TRUE(verified) << verified.error().text();
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_TRUE(verified.error().text().starts_with(c.refusal)) << verified.error().text();
    EXPECT_EQ(static_cast<std::uint32_t>(verified.error().code().value()), 0x80096010U);  // TRUST_E_BAD_DIGEST
    EXPECT_EQ(classify_io_error(verified.error()), InstallerError::Others);
  }
}

// Bytes after the certificate table pass Windows' WinVerifyTrust; Wine's finds no signature in
// such a file at all, so under Wine this shows only that the file is refused.
TEST_F(WindowsSignature, BytesAfterTheCertificateTable) {
  auto verified = platform::verify_program(fixtures() / L"appended.exe", system_trust);
  ASSERT_FALSE(verified);
  const std::string& text = verified.error().text();
  EXPECT_TRUE(text.starts_with("bad digest: bytes after the certificate table") || text.starts_with("no signature"))
      << text;
}

// Revocation of the signer's chain, root excluded. Signers of a test CA name its CRL (a file that
// lists one of them) or a loopback address where nothing answers; a self-signed signer is its own
// root and has nothing to check.
TEST_F(WindowsSignature, RevocationOfTheSignersChain) {
  struct Case {
    const wchar_t* fixture;
    bool noted;                 // accepted, with a note that revocation could not be checked
    std::string_view refusal;  // empty: accepted
  };
  const Case cases[] = {
      {L"signed.exe", false, ""},
      {L"not_revoked.exe", false, ""},
      {L"unreachable.exe", true, ""},
      {L"revoked.exe", false, "untrusted chain: a certificate of the signer's chain is revoked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fs::path(c.fixture).string());
    std::vector<std::string> notes;
    platform::SignatureTrust trust;
    trust.note = [&](std::string_view note) { notes.emplace_back(note); };
    auto verified = platform::verify_program(fixtures() / c.fixture, trust);
    if (c.refusal.empty()) {
      EXPECT_TRUE(verified) << verified.error().text();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().text(), c.refusal);
      EXPECT_EQ(static_cast<std::uint32_t>(verified.error().code().value()), 0x80092010U);  // CRYPT_E_REVOKED
    }
    if (c.noted) {
      ASSERT_EQ(notes.size(), 1U);
      EXPECT_TRUE(notes[0].starts_with("the revocation status of the signer's chain is unknown")) << notes[0];
    } else {
      EXPECT_TRUE(notes.empty()) << notes.front();
    }
  }
}

// The pin names the signer's key (tests/harness/pki.py computes it with openssl); Windows keeps its
// own trust, so PEM anchors change nothing here.
TEST_F(WindowsSignature, PublisherPin) {
  const auto publisher = platform::environment_variable("KP_WINDOWS_SIGNER_SHA256");
  ASSERT_TRUE(publisher && publisher->size() == 64) << "run these tests through their pytest suite (tests/wine_gtest_test.py)";
  std::string publisher_upper = *publisher;
  for (char& c : publisher_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    platform::SignatureTrust trust;
    bool passes;
  };
  const Case cases[] = {
      {"no pin", {"", ""}, true},
      {"the signer's key", {"", *publisher}, true},
      {"the signer's key, upper case", {"", publisher_upper}, true},
      {"PEM anchors are not Windows' trust", {"not a certificate", *publisher}, true},
      {"another key", {"", std::string(64, '0')}, false},
      {"a pin that is not hex", {"", std::string(64, 'z')}, false},
  };
  const fs::path program = copy_of(L"signed.exe");
  for (const Case& c : cases) {
    auto verified = platform::verify_program(program, c.trust);
    if (c.passes) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().text();
      continue;
    }
    ASSERT_FALSE(verified) << c.name;
    EXPECT_TRUE(verified.error().text().starts_with("publisher mismatch")) << c.name << ": " << verified.error().text();
    EXPECT_EQ(static_cast<std::uint32_t>(verified.error().code().value()), 0x800B0004U);  // TRUST_E_SUBJECT_NOT_TRUSTED
    EXPECT_EQ(classify_io_error(verified.error()), InstallerError::Others);
  }
}

// An installer whose manifest asks for administrator rights: CreateProcessW answers
// ERROR_ELEVATION_REQUIRED on Windows, which Wine never does, so that answer comes from a
// stand-in; the elevated start after it is the real shell "runas" (Wine runs it unelevated).
// While either is called, the checked file must still be held against writers.
int plain_calls = 0;
int elevated_calls = 0;
bool held_at_start = true;

bool held_against_writers(const platform::Path& program) {
  HANDLE writer = ::CreateFileW(program.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writer == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  ::CloseHandle(writer);
  return false;
}

std::expected<HANDLE, Failure> elevation_required(const platform::Path& program) {
  ++plain_calls;
  held_at_start = held_at_start && held_against_writers(program);
  return std::unexpected(Failure::from_windows(platform::win32::error_elevation_required));
}

std::expected<HANDLE, Failure> real_elevated(const platform::Path& program) {
  ++elevated_calls;
  held_at_start = held_at_start && held_against_writers(program);
  return platform::win32::create_elevated_process(program);
}

std::expected<HANDLE, Failure> prompt_declined(const platform::Path&) {
  ++elevated_calls;
  return std::unexpected(Failure::from_windows(ERROR_CANCELLED));
}

std::expected<HANDLE, Failure> access_denied(const platform::Path&) {
  ++plain_calls;
  return std::unexpected(Failure::from_windows(ERROR_ACCESS_DENIED));
}

TEST_F(WindowsSignature, InstallerThatAsksForAdministratorRights) {
  struct Case {
    const char* name;
    platform::win32::ProgramStarters starters;
    int exit_code;       // when started
    std::uint32_t code;  // when not
    int elevated_calls;
  };
  const Case cases[] = {
      {"elevated through the shell", {elevation_required, real_elevated}, 3, 0, 1},
      {"prompt declined", {elevation_required, prompt_declined}, 0, ERROR_CANCELLED, 1},
      {"other failures are not retried elevated", {access_denied, prompt_declined}, 0, ERROR_ACCESS_DENIED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plain_calls = elevated_calls = 0;
    held_at_start = true;
    const fs::path program = copy_of(L"signed.exe");  // "new.bin": runs as a program by its class
    auto verified = platform::verify_program(program, system_trust);
    ASSERT_TRUE(verified) << verified.error().text();
    auto process = platform::win32::start_verified(std::move(*verified), c.starters);
    EXPECT_EQ(plain_calls, 1);
    EXPECT_EQ(elevated_calls, c.elevated_calls);
    EXPECT_TRUE(held_at_start);
    if (c.code == 0) {
      ASSERT_TRUE(process) << process.error().text();
      EXPECT_EQ(platform::wait_for_exit(*process).value_or(-1), c.exit_code);
    } else {
      ASSERT_FALSE(process);
      EXPECT_EQ(static_cast<std::uint32_t>(process.error().code().value()), c.code) << process.error().text();
    }
    // Let go of either way: the folder can be cleaned.
    EXPECT_FALSE(held_against_writers(program));
  }
  // A declined prompt is told apart from a fault by its condition (the Permission screen, no report).
  EXPECT_TRUE(Failure::from_windows(ERROR_CANCELLED).code() == std::errc::operation_canceled);
}

// The elevated start names the machine's program class by its key: a "runas" command that a
// process of the user put in the user's own classes (which the merged view lays over the
// machine's) is never what the prompt runs.
TEST(WindowsVerifiedStart, ElevationUsesTheMachinesProgramClass) {
  const wchar_t* user_command = L"Software\\Classes\\exefile\\shell\\runas\\command";
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, user_command, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring other = L"C:\\windows\\system32\\cmd.exe /c exit 9";
  ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                   static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);

  auto exe_class = platform::win32::MachineExeClass::open();
  ASSERT_TRUE(exe_class) << exe_class.error().text();
  const SHELLEXECUTEINFOW info = platform::win32::elevation_request(L"C:\\x\\new.bin", *exe_class);
  EXPECT_EQ(info.fMask & (SEE_MASK_CLASSKEY | SEE_MASK_CLASSNAME), static_cast<ULONG>(SEE_MASK_CLASSKEY)) << "a class key, no class name";
  EXPECT_EQ(info.lpClass, nullptr);
  EXPECT_EQ(info.hkeyClass, exe_class->get());
  EXPECT_EQ(std::wstring_view(info.lpVerb), L"runas");
  EXPECT_TRUE(info.fMask & SEE_MASK_NOCLOSEPROCESS);

  // The key given reads the machine's command, not the user's.
  wchar_t command[512] = {};
  DWORD size = sizeof command;
  ASSERT_EQ(::RegGetValueW(info.hkeyClass, L"shell\\runas\\command", nullptr, RRF_RT_REG_SZ, nullptr, command, &size),
            ERROR_SUCCESS);
  EXPECT_NE(std::wstring_view(command), other);
  EXPECT_NE(std::wstring_view(command).find(L"%1"), std::wstring_view::npos) << fs::path(command).string();
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\exefile");
}

TEST(WindowsVerifiedStart, EmptyProgramIsNotStarted) {
  auto process = platform::start_verified(platform::VerifiedProgram());
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().code().value(), 6);  // ERROR_INVALID_HANDLE
}

}  // namespace
}  // namespace kp::wintest
