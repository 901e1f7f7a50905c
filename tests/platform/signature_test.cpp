#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/platform.hpp"
#include "signing_fixture.hpp"

namespace kp::platform {
namespace {

namespace fs = std::filesystem;
using test::SignerKind;

// One PKI and two compiled programs per test process, made on first use.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("kp-signature-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    pki_ = new test::TestPki(test::TestPki::create(dir_ / "pki"));
    test::build_test_program(dir_ / "exit0", 0);
    test::build_test_program(dir_ / "exit7", 7);
  }
  static void TearDownTestSuite() {
    delete pki_;
    fs::remove_all(dir_);
  }

  static fs::path dir() { return dir_; }
  static const test::TestPki& pki() { return *pki_; }
  static SignatureTrust trust() { return SignatureTrust{.extra_anchors_pem = pki_->root_pem(), .use_system_store = true}; }
  static fs::path sign(const fs::path& program, const std::string& name, SignerKind kind = SignerKind::CodeSigning) {
    const fs::path out = dir_ / name;
    test::sign_file(program, out, pki_->signer(kind));
    return out;
  }

 private:
  static inline fs::path dir_;
  static inline test::TestPki* pki_ = nullptr;
};

TEST_F(Signatures, SignedWithTheOpensslToolPassesAndRuns) {
  const fs::path signed_program = sign(dir() / "exit7", "signed7.bin");
  auto verified = verify_program(signed_program, trust());
  ASSERT_TRUE(verified) << verified.error().text();

  const fs::path mark = dir() / "mark";
  ::setenv("KP_TEST_PROGRAM_MARK", mark.c_str(), 1);
  auto process = start_verified(*verified);
  ASSERT_TRUE(process) << process.error().text();
  auto code = wait_for_exit(*process);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(test::read_file(mark), "ran 1\n");  // no arguments besides the program name
}

TEST_F(Signatures, TheVerifiedBytesAreTheBytesThatRun) {
  const fs::path installer = sign(dir() / "exit0", "swap.bin");
  auto verified = verify_program(installer, trust());
  ASSERT_TRUE(verified) << verified.error().text();

  // Replace the file after the check, as a racing process might; the checked copy still runs.
  fs::copy_file(dir() / "exit7", installer, fs::copy_options::overwrite_existing);
  auto process = start_verified(*verified);
  ASSERT_TRUE(process) << process.error().text();
  EXPECT_EQ(wait_for_exit(*process).value_or(-1), 0);

  struct stat info {};
  ASSERT_EQ(::fstat(static_cast<int>(verified->native()), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0500U);  // executable for the owner only
  const int seals = ::fcntl(static_cast<int>(verified->native()), F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
            F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
}

TEST_F(Signatures, SignedScriptRunsFromTheCheckedCopy) {
  // Shell installers are common; the script reads itself back through the sealed descriptor.
  test::write_file(dir() / "script", "#!/bin/sh\nexit 3\n");
  const fs::path script = sign(dir() / "script", "script.bin");
  auto verified = verify_program(script, trust());
  ASSERT_TRUE(verified) << verified.error().text();
  auto process = start_verified(*verified);
  ASSERT_TRUE(process) << process.error().text();
  EXPECT_EQ(wait_for_exit(*process).value_or(-1), 3);
}

TEST_F(Signatures, SignedButNotAProgramFailsToStartWithTheExecError) {
  test::write_file(dir() / "data", std::string(100, 'x'));
  auto verified = verify_program(sign(dir() / "data", "data.bin"), trust());
  ASSERT_TRUE(verified) << verified.error().text();
  auto process = start_verified(*verified);
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().code(), std::error_code(ENOEXEC, std::system_category()));
}

TEST_F(Signatures, RefusedFiles) {
  const std::string good = test::read_file(sign(dir() / "exit0", "good.bin"));
  const std::string program = test::read_file(dir() / "exit0");
  const std::size_t trailer = 40;
  const std::size_t signature_size = good.size() - program.size() - trailer;

  auto with_byte_flipped = [&](std::size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  auto with_info = [&](std::size_t at, char value) {
    std::string bytes = good;
    bytes[good.size() - trailer + at] = value;
    return bytes;
  };
  auto with_length = [&](std::uint32_t length) {
    std::string bytes = good;
    for (int i = 0; i < 4; ++i) bytes[good.size() - trailer + 8 + i] = static_cast<char>(length >> (24 - 8 * i));
    return bytes;
  };
  std::string opaque_signed;  // content embedded in the signature instead of detached from it
  {
    const fs::path der = dir() / "opaque.der";
    const auto signer = pki().signer(SignerKind::CodeSigning);
    ASSERT_EQ(test::run_command({"openssl", "cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-md",
                                    "sha256", "-in", (dir() / "exit0").string(), "-out", der.string(), "-signer",
                                    signer.cert.string(), "-inkey", signer.key.string()}),
              0);
    opaque_signed = program + test::signature_trailer(test::read_file(der));
  }

  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    const char* reason;  // a part of the failure's text
  };
  const Case cases[] = {
      {"unsigned", [&] { return program; }, "no appended signature"},
      {"empty", [] { return std::string(); }, "no appended signature"},
      {"content tampered", [&] { return with_byte_flipped(program.size() / 2); }, "not valid"},
      {"signature tampered", [&] { return with_byte_flipped(program.size() + signature_size - 20); }, ""},
      {"truncated at the end", [&] { return good.substr(0, good.size() - 1); }, "no appended signature"},
      {"content cut short", [&] { return good.substr(100); }, ""},
      {"info block id type", [&] { return with_info(2, 1); }, "not of the CMS kind"},
      {"info block padding", [&] { return with_info(6, 1); }, "not of the CMS kind"},
      {"length beyond the file", [&] { return with_length(static_cast<std::uint32_t>(good.size())); }, "does not fit"},
      {"zero length", [&] { return with_length(0); }, "does not fit"},
      {"length one short", [&] { return with_length(static_cast<std::uint32_t>(signature_size - 1)); }, "DER"},
      {"opaque signature", [&] { return opaque_signed; }, "not a detached"},
      {"expired signer", [&] { return test::read_file(sign(dir() / "exit0", "exp.bin", SignerKind::Expired)); },
       "expired"},
      {"untrusted root", [&] { return test::read_file(sign(dir() / "exit0", "rogue.bin", SignerKind::UntrustedRoot)); },
       "not valid or not trusted"},
      {"e-mail usage only", [&] { return test::read_file(sign(dir() / "exit0", "mail.bin", SignerKind::EmailOnly)); },
       "not for code signing"},
      {"no extended usage", [&] { return test::read_file(sign(dir() / "exit0", "nou.bin", SignerKind::NoKeyUsage)); },
       "not for code signing"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir() / "refused.bin";
    test::write_file(file, c.bytes());
    auto verified = verify_program(file, trust());
    EXPECT_FALSE(verified) << c.name;
    if (!verified) {
      EXPECT_NE(verified.error().text().find(c.reason), std::string::npos) << c.name << ": " << verified.error().text();
    }
  }
}

TEST_F(Signatures, TrustComesOnlyFromTheStoreAndTheAnchors) {
  const fs::path installer = sign(dir() / "exit0", "anchors.bin");
  struct Case {
    const char* name;
    SignatureTrust trust;
    bool passes;
  };
  const Case cases[] = {
      {"system store and test root", {pki().root_pem(), true}, true},
      {"test root alone", {pki().root_pem(), false}, true},
      {"system store alone", {"", true}, false},
      {"nothing trusted", {"", false}, false},
      {"anchors that are not PEM", {"garbage", false}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_program(installer, c.trust).has_value(), c.passes) << c.name;
  }
}

TEST_F(Signatures, UnreadableFilesFailWithTheSystemCode) {
  auto missing = verify_program(dir() / "no-such-file", trust());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::error_code(ENOENT, std::system_category()));
  EXPECT_FALSE(verify_program(dir(), trust()));  // a directory is no program
}

}  // namespace
}  // namespace kp::platform
