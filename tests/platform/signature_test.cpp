#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
    // As the program does first thing: a broken read lease raises SIGIO, which must not end us.
    ASSERT_TRUE(harden_process());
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
  // An empty signer_sha256 pins no publisher, so a code-signing certificate that chains to the
  // test root is enough.
  static SignatureTrust trust() { return SignatureTrust{.anchors_pem = pki_->root_pem(), .signer_sha256 = {}}; }
  // Writes a signed copy under the given name and leaves the input as it was, so the two built
  // programs can be signed again and again. A name used twice overwrites the earlier copy.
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
  // The program is moved from, so each check allows one start here. The signed copy was written as
  // a plain data file, which means that starting it must not depend on an execute permission set
  // by the caller.
  auto process = start_verified(std::move(*verified));
  ASSERT_TRUE(process) << process.error().text();
  auto code = wait_for_exit(*process);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 7);
  // The program appends one line per run with its argc, so this exact text also proves that it ran
  // only once.
  EXPECT_EQ(test::read_file(mark), "ran 1\n");  // no arguments besides the program name
}

TEST_F(Signatures, TheFileCheckedIsTheFileThatRunsWhateverThePathBecomes) {
  // The signed file exits with 0 and the one put in its place with 7, so the exit code shows which
  // of them ran.
  const fs::path installer = sign(dir() / "exit0", "swap.bin");
  struct stat checked {};
  ASSERT_EQ(::stat(installer.c_str(), &checked), 0);
  auto verified = verify_program(installer, trust());
  ASSERT_TRUE(verified) << verified.error().text();

  // The program is held as the file itself, not a copy of it.
  struct stat held {};
  ASSERT_EQ(::fstat(static_cast<int>(verified->native()), &held), 0);
  // Device and inode number together identify a file; a copy would have an inode of its own.
  EXPECT_EQ(held.st_dev, checked.st_dev);
  EXPECT_EQ(held.st_ino, checked.st_ino);

  // Another program put at the path after the check, as a racing process might: the checked
  // file still runs.
  fs::copy_file(dir() / "exit7", dir() / "swap.new", fs::copy_options::overwrite_existing);
  // The rename only points the name at another inode. The checked file lives on through the open
  // descriptor, whereas writing to the path in place would have changed the checked bytes
  // themselves.
  fs::rename(dir() / "swap.new", installer);
  auto process = start_verified(std::move(*verified));
  ASSERT_TRUE(process) << process.error().text();
  EXPECT_EQ(wait_for_exit(*process).value_or(-1), 0);
}

// A process of the same user that opens the installer for writing once the check has begun
// could rewrite bytes the check has already read: the read lease taken before the check tells,
// and the installer is not started. One that holds it open for writing already is refused at once.
TEST_F(Signatures, AWriterDuringTheCheckStopsTheStart) {
  const fs::path installer = sign(dir() / "exit0", "lease.bin");
  auto verified = verify_program(installer, trust());
  ASSERT_TRUE(verified) << verified.error().text();
  if (!verified->leased()) GTEST_SKIP() << "the file system of " << dir() << " grants no leases";

  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Non-blocking: the open fails at once, but the lease break it starts goes on.
    const int fd = ::open(installer.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ::_exit(fd < 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer's open was not held back by the lease";

  const fs::path mark = dir() / "lease-mark";
  ::setenv("KP_TEST_PROGRAM_MARK", mark.c_str(), 1);
  auto process = start_verified(std::move(*verified));
  ::unsetenv("KP_TEST_PROGRAM_MARK");
  ASSERT_FALSE(process) << "started after a writer broke the lease";
  EXPECT_EQ(process.error().code(), std::errc::text_file_busy);
  EXPECT_FALSE(fs::exists(mark));

  const int held = ::open(installer.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  auto while_open = verify_program(installer, trust());
  ::close(held);
  ASSERT_FALSE(while_open);
  EXPECT_EQ(while_open.error().code(), std::errc::text_file_busy);
}

TEST_F(Signatures, SignedScriptRunsThroughTheCheckedDescriptor) {
  // Shell installers are common; the interpreter reads the script back through /dev/fd.
  test::write_file(dir() / "script", "#!/bin/sh\nexit 3\n");
  // The signature is appended after the exit line, and the shell leaves at "exit 3" before it
  // would run those bytes as commands.
  const fs::path script = sign(dir() / "script", "script.bin");
  auto verified = verify_program(script, trust());
  ASSERT_TRUE(verified) << verified.error().text();
  auto process = start_verified(std::move(*verified));
  ASSERT_TRUE(process) << process.error().text();
  EXPECT_EQ(wait_for_exit(*process).value_or(-1), 3);
}

// The interpreter reads a script as it goes, long after the start: a rewrite of the file on disk
// once the installer runs must not reach it. The script waits for the go-ahead, then runs its
// last command, which lies far beyond any shell's first read.
TEST_F(Signatures, AScriptRewrittenOnDiskAfterItsStartRunsAsChecked) {
  const fs::path marks = dir() / "rewrite-marks";
  fs::create_directories(marks);
  const std::string benign = "benign-end";
  const std::string attack = "ATTACK-RUN";  // as long as the text it replaces
  const std::string text = "#!/bin/sh\n"
                           ": > \"$KP_TEST_MARKS/started\"\n"
                           "i=0\n"
                           "while [ ! -e \"$KP_TEST_MARKS/go\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n" +
                           std::string(256, '#') + "\n" + std::string(128 * 1024, ' ') + "\n" +
                           "echo " + benign + " > \"$KP_TEST_MARKS/ran\"\n"
                           "exit 0\n";
  test::write_file(dir() / "rewrite", text);
  const fs::path script = sign(dir() / "rewrite", "rewrite.bin");
  auto verified = verify_program(script, trust());
  ASSERT_TRUE(verified) << verified.error().text();
  ::setenv("KP_TEST_MARKS", marks.c_str(), 1);
  auto process = start_verified(std::move(*verified));
  ::unsetenv("KP_TEST_MARKS");
  ASSERT_TRUE(process) << process.error().text();
  for (int i = 0; i < 1000 && !fs::exists(marks / "started"); ++i) ::usleep(10'000);
  ASSERT_TRUE(fs::exists(marks / "started")) << "the script did not start";

  // A process of the same user rewrites the last command in place.
  const int fd = ::open(script.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const auto at = static_cast<off_t>(text.rfind(benign));
  EXPECT_EQ(::pwrite(fd, attack.data(), attack.size(), at), static_cast<ssize_t>(attack.size()));
  ::close(fd);
  ASSERT_NE(test::read_file(script).find(attack), std::string::npos);

  test::write_file(marks / "go", "");
  EXPECT_EQ(wait_for_exit(*process).value_or(-1), 0);
  EXPECT_EQ(test::read_file(marks / "ran"), benign + "\n");
}

// Another process of the same user opens the script's memory copy through /proc/PID/fd while
// the check runs and writes its own first command into it. Whatever it manages, the copy that
// passed is the signed file, byte for byte, and runs the signed command.
TEST_F(Signatures, AScriptsCopyCannotBeChangedThroughProc) {
  const fs::path marks = dir() / "proc-marks";
  fs::create_directories(marks);
  const std::string checked = "echo checked > \"$KP_TEST_MARKS/ran\"\n";
  const std::string changed = "echo changed > \"$KP_TEST_MARKS/ran\"\n";  // as long
  // Large, so that the check takes a while; the filler lies after the exit.
  std::string text = "#!/bin/sh\n" + checked + "exit 0\n";
  text += std::string(std::size_t{96} << 20, '#') + "\n";
  test::write_file(dir() / "proc-script", text);
  text.clear();
  text.shrink_to_fit();
  const fs::path script = sign(dir() / "proc-script", "proc-script.bin");
  fs::remove(dir() / "proc-script");

  const fs::path writer = dir() / "proc-writer.py";
  test::write_file(writer,
                   "import os, sys, time\n"
                   "pid, offset, payload, out = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode(), sys.argv[4]\n"
                   "def done(what):\n"
                   "    with open(out, 'w') as f: f.write(what)\n"
                   "    sys.exit(0)\n"
                   "open(out + '.ready', 'w').close()\n"
                   "deadline = time.monotonic() + 60\n"
                   "while time.monotonic() < deadline:\n"
                   "    for name in os.listdir('/proc/%s/fd' % pid):\n"
                   "        path = '/proc/%s/fd/%s' % (pid, name)\n"
                   "        try:\n"
                   "            if not os.readlink(path).startswith('/memfd:installer'): continue\n"
                   "            fd = os.open(path, os.O_RDWR)\n"
                   "        except OSError as e:\n"
                   "            continue\n"
                   "        while os.fstat(fd).st_size < offset + len(payload) and time.monotonic() < deadline: pass\n"
                   "        try:\n"
                   "            os.pwrite(fd, payload, offset)\n"
                   "        except OSError as e:\n"
                   "            done('refused %d' % e.errno)\n"
                   "        done('wrote')\n"
                   "done('not found')\n");
  const fs::path result = marks / "writer";
  const std::string pid = std::to_string(::getpid());
  const std::string offset = std::to_string(std::string_view("#!/bin/sh\n").size());
  std::vector<std::string> args = {"python3", writer.string(), pid, offset, changed, result.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawnp(&child, "python3", nullptr, nullptr, argv.data(), environ), 0);
  for (int i = 0; i < 1000 && !fs::exists(result.string() + ".ready"); ++i) ::usleep(10'000);
  ASSERT_TRUE(fs::exists(result.string() + ".ready")) << "the writer did not start";

  auto verified = verify_program(script, trust());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string outcome = test::read_file(result);
  EXPECT_NE(outcome, "not found") << "the writer never saw the copy";
  if (!verified) {
    // A write that landed before the seal: the copy checked is not the signed one.
    EXPECT_TRUE(verified.error().text().starts_with("bad digest")) << outcome << "; " << verified.error().text();
    return;
  }
  const std::string copy = test::read_file("/proc/self/fd/" + std::to_string(verified->native()));
  EXPECT_TRUE(copy == test::read_file(script)) << "the writer " << outcome << " into the copy that passed";
  ::setenv("KP_TEST_MARKS", marks.c_str(), 1);
  auto process = start_verified(std::move(*verified));
  ::unsetenv("KP_TEST_MARKS");
  ASSERT_TRUE(process) << process.error().text();
  EXPECT_EQ(wait_for_exit(*process).value_or(-1), 0);
  EXPECT_EQ(test::read_file(marks / "ran"), "checked\n") << outcome;
}

// A script runs from a sealed copy of the bytes checked; a program (ELF) runs from the file,
// which the kernel keeps from being written while it runs.
TEST_F(Signatures, AScriptIsHeldAsASealedCopy) {
  test::write_file(dir() / "sealed", "#!/bin/sh\nexit 0\n");
  auto verified = verify_program(sign(dir() / "sealed", "sealed.bin"), trust());
  ASSERT_TRUE(verified) << verified.error().text();
  const int fd = static_cast<int>(verified->native());
  const int seals = ::fcntl(fd, F_GET_SEALS);
  ASSERT_GE(seals, 0) << std::strerror(errno);
  const int wanted = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  EXPECT_EQ(seals & wanted, wanted);
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
  EXPECT_EQ(test::read_file("/proc/self/fd/" + std::to_string(fd)), test::read_file(dir() / "sealed.bin"));

  auto program = verify_program(sign(dir() / "exit0", "elf.bin"), trust());
  ASSERT_TRUE(program) << program.error().text();
  EXPECT_EQ(::fcntl(static_cast<int>(program->native()), F_GET_SEALS), -1) << "a program is held as its file";
}

TEST_F(Signatures, SignedButNotAProgramFailsToStartWithTheExecError) {
  // The signature over these bytes is good, so the check passes: it judges who signed, not the
  // file format. The failure belongs to start_verified, which has to report the exec error itself
  // rather than hand back a process that exits at once.
  test::write_file(dir() / "data", std::string(100, 'x'));
  auto verified = verify_program(sign(dir() / "data", "data.bin"), trust());
  ASSERT_TRUE(verified) << verified.error().text();
  auto process = start_verified(std::move(*verified));
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().code(), std::error_code(ENOEXEC, std::system_category()));
}

// A file beyond 2 GiB (past any 32-bit length) is checked by streaming it: the process's peak
// resident memory does not grow with it. Sparse, so it costs no disk; just past 2 GiB, so that
// each of the three passes over it (signing, checking, checking again) stays short.
TEST_F(Signatures, LargeFileIsCheckedInConstantMemory) {
  // 2147483648 + 1048576 = 2148532224 bytes. The operands are off_t before the shift, because 2 <<
  // 30 does not fit a 32-bit int.
  constexpr off_t content_size = (off_t{2} << 30) + (off_t{1} << 20);
  const fs::path large = dir() / "large.bin";
  {
    const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "\x7f" "ELF", 4, 0), 4);
    // Extends the file with a hole that reads as zeros, leaving only the four bytes above as
    // written data.
    ASSERT_EQ(::ftruncate(fd, content_size), 0);
    ::close(fd);
  }
  // Signed in place and not through sign_file, which reads its whole input into memory: that would
  // raise this process's peak before the measurement and hide any growth during the check. The
  // openssl tool is a child process and does not count towards RUSAGE_SELF.
  test::append_signature(large, pki().signer(SignerKind::CodeSigning));

  auto peak_kib = [] {
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // On Linux this is in KiB and is a high-water mark that never falls, so the difference below
    // is the growth beyond everything the process had used before.
    return usage.ru_maxrss;
  };
  const long before = peak_kib();
  auto verified = verify_program(large, trust());
  ASSERT_TRUE(verified) << verified.error().text();
  // 64 × 1024 KiB is 64 MiB, room for buffers and the signature but about a thirty-second of the
  // file.
  EXPECT_LT(peak_kib() - before, 64 * 1024) << "peak resident memory grew with the file checked";

  // One byte changed in the middle: the streamed digest no longer matches.
  *verified = VerifiedProgram();
  {
    const int fd = ::open(large.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Overwrites one zero inside the hole. Size, signature and trailer stay as they were, so the
    // digest is the only thing that can fail.
    ASSERT_EQ(::pwrite(fd, "x", 1, content_size / 2), 1);
    ::close(fd);
  }
  auto changed = verify_program(large, trust());
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().text().starts_with("bad digest")) << changed.error().text();
  fs::remove(large);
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
  auto cms_sign = [&](std::initializer_list<std::string> extra) {
    return program + test::signature_trailer(
                         test::cms_signature(dir() / "exit0", pki().signer(SignerKind::CodeSigning), extra));
  };
  const std::string good_der = good.substr(program.size(), signature_size);
  auto edited = [&](const std::function<void(test::SignatureEdit&)>& change) {
    test::SignatureEdit edit;
    change(edit);
    return program + test::signature_trailer(test::edit_signature(good_der, edit));
  };
  auto signed_by = [&](SignerKind kind) {
    return test::read_file(sign(dir() / "exit0", "kind.bin", kind));
  };
  // Large enough to be no signature, small enough to fit the file.
  const std::string padded = std::string(2 << 20, '\0') + good;
  auto with_huge_length = [&] {
    std::string bytes = padded;
    const std::uint32_t length = (1 << 20) + 1;
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - trailer + 8 + i] = static_cast<char>(length >> (24 - 8 * i));
    return bytes;
  };

  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    const char* reason;  // the start of the failure's text
    const char* detail;  // a part of it
  };
  const Case cases[] = {
      {"unsigned", [&] { return program; }, "no signature", "no appended signature"},
      {"empty", [] { return std::string(); }, "no signature", "too short"},
      {"content tampered", [&] { return with_byte_flipped(program.size() / 2); }, "bad digest", ""},
      {"first byte tampered", [&] { return with_byte_flipped(0); }, "bad digest", ""},
      {"signature tampered", [&] { return with_byte_flipped(program.size() + signature_size - 20); }, "", ""},
      {"truncated at the end", [&] { return good.substr(0, good.size() - 1); }, "no signature", ""},
      {"content cut short", [&] { return good.substr(100); }, "bad digest", ""},
      {"info block id type", [&] { return with_info(2, 1); }, "no signature", "not of the CMS kind"},
      {"info block padding", [&] { return with_info(6, 1); }, "no signature", "not of the CMS kind"},
      {"length beyond the file", [&] { return with_length(static_cast<std::uint32_t>(good.size())); }, "no signature",
       "does not fit"},
      {"zero length", [&] { return with_length(0); }, "no signature", "does not fit"},
      {"length beyond any signature", with_huge_length, "no signature", "beyond any real signature"},
      {"length one short", [&] { return with_length(static_cast<std::uint32_t>(signature_size - 1)); },
       "no signature", "DER"},
      {"opaque signature", [&] { return cms_sign({"-nodetach"}); }, "no signature", "not a detached"},
      {"signer certificate left out", [&] { return cms_sign({"-nocerts"}); }, "untrusted chain", ""},
      {"expired signer", [&] { return test::read_file(sign(dir() / "exit0", "exp.bin", SignerKind::Expired)); },
       "untrusted chain", "expired"},
      {"untrusted root", [&] { return test::read_file(sign(dir() / "exit0", "rogue.bin", SignerKind::UntrustedRoot)); },
       "untrusted chain", ""},
      {"e-mail usage only", [&] { return test::read_file(sign(dir() / "exit0", "mail.bin", SignerKind::EmailOnly)); },
       "wrong usage", "not for code signing"},
      {"no extended usage",
       [&] { return test::read_file(sign(dir() / "exit0", "nou.bin", SignerKind::NoExtendedUsage)); }, "wrong usage",
       "not for code signing"},
      // Work the file asks for: each listed digest algorithm is one more pass over the content.
      {"thousands of digest algorithms", [&] { return edited([](auto& e) { e.extra_digest_algorithms = 5000; }); },
       "invalid signature", "5001 digest algorithms"},
      {"three digest algorithms", [&] { return edited([](auto& e) { e.extra_digest_algorithms = 2; }); },
       "invalid signature", "3 digest algorithms"},
      {"two signers",
       [&] {
         const auto second = pki().signer(SignerKind::Rsa2048);
         return cms_sign({"-signer", second.cert.string(), "-inkey", second.key.string()});
       },
       "invalid signature", "more than one signer"},
      {"SHA-1 signer digest", [&] { return cms_sign({"-md", "sha1"}); }, "invalid signature", "digest"},
      {"RSA key of 1024 bits", [&] { return signed_by(SignerKind::Rsa1024); }, "invalid signature", "2048"},
      // Bytes the signature does not cover, which the started installer could read from itself.
      {"unsigned attribute", [&] { return edited([](auto& e) { e.unsigned_attribute = 90; }); }, "invalid signature",
       "unsigned attributes"},
      {"revocation list carried", [&] { return edited([](auto& e) { e.add_crl = true; }); }, "invalid signature",
       "revocation lists"},
      {"certificate off the signer's path",
       [&] { return edited([&](auto& e) { e.extra_certificate = pki().rogue_root_file(); }); }, "invalid signature",
       "not on the signer's path"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir() / "refused.bin";
    test::write_file(file, c.bytes());
    auto verified = verify_program(file, trust());
    EXPECT_FALSE(verified) << c.name;
    if (!verified) {
      const std::string& text = verified.error().text();
      EXPECT_TRUE(text.starts_with(c.reason)) << c.name << ": " << text;
      EXPECT_NE(text.find(c.detail), std::string::npos) << c.name << ": " << text;
    }
  }
}

// The envelope around the signed bytes as a signer writes it, and nothing else: SignedData and
// SignerInfo version 1 (a signer named by issuer and serial number), detached id-data content,
// and the signature algorithm of the signer's key (RSA: rsaEncryption or the RSA algorithm of
// the signer's digest; EC: ECDSA with that digest). None of these fields is signed.
TEST_F(Signatures, TheEnvelopeIsWhatASignerWrites) {
  const std::string program = test::read_file(dir() / "exit0");
  struct Case {
    const char* name;
    SignerKind signer;
    std::function<void(test::SignatureEdit&)> change;
    bool passes;
  };
  const Case cases[] = {
      {"EC, as signed", SignerKind::CodeSigning, [](auto&) {}, true},
      {"RSA, as signed", SignerKind::Rsa2048, [](auto&) {}, true},
      {"SignedData version 3", SignerKind::CodeSigning, [](auto& e) { e.signed_data_version = 3; }, false},
      {"SignedData version 0", SignerKind::CodeSigning, [](auto& e) { e.signed_data_version = 0; }, false},
      {"SignerInfo version 3", SignerKind::CodeSigning, [](auto& e) { e.signer_info_version = 3; }, false},
      {"SignerInfo version 2", SignerKind::Rsa2048, [](auto& e) { e.signer_info_version = 2; }, false},
      {"content type signedData", SignerKind::CodeSigning, [](auto& e) { e.content_type = "1.2.840.113549.1.7.2"; },
       false},
      {"content type of no standard", SignerKind::CodeSigning, [](auto& e) { e.content_type = "1.3.6.1.4.1.55555.2"; },
       false},
      {"EC key, ECDSA with SHA-384 over a SHA-256 digest", SignerKind::CodeSigning,
       [](auto& e) { e.signature_algorithm = "1.2.840.10045.4.3.3"; }, false},
      {"EC key, rsaEncryption", SignerKind::CodeSigning,
       [](auto& e) { e.signature_algorithm = "1.2.840.113549.1.1.1"; }, false},
      {"EC key, bare ecPublicKey", SignerKind::CodeSigning, [](auto& e) { e.signature_algorithm = "1.2.840.10045.2.1"; },
       false},
      {"RSA key, sha256WithRSAEncryption", SignerKind::Rsa2048,
       [](auto& e) { e.signature_algorithm = "1.2.840.113549.1.1.11"; }, true},
      {"RSA key, sha1WithRSAEncryption", SignerKind::Rsa2048,
       [](auto& e) { e.signature_algorithm = "1.2.840.113549.1.1.5"; }, false},
      {"RSA key, sha512WithRSAEncryption over a SHA-256 digest", SignerKind::Rsa2048,
       [](auto& e) { e.signature_algorithm = "1.2.840.113549.1.1.13"; }, false},
      {"RSA key, ECDSA with SHA-256", SignerKind::Rsa2048, [](auto& e) { e.signature_algorithm = "1.2.840.10045.4.3.2"; },
       false},
  };
  for (const auto& c : cases) {
    const std::string good = test::read_file(sign(dir() / "exit0", "envelope.bin", c.signer));
    const std::string der = good.substr(program.size(), good.size() - program.size() - 40);
    test::SignatureEdit edit;
    c.change(edit);
    const fs::path file = dir() / "envelope-edited.bin";
    test::write_file(file, program + test::signature_trailer(test::edit_signature(der, edit)));
    auto verified = verify_program(file, trust());
    if (c.passes) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().text();
    } else if (verified) {
      ADD_FAILURE() << c.name << ": passed";
    } else {
      EXPECT_TRUE(verified.error().text().starts_with("invalid signature")) << c.name << ": " << verified.error().text();
    }
  }
}

// Bytes of the envelope that the signature does not cover, each of which OpenSSL's verification
// takes: algorithm parameters, a digest listed twice, the signer's issuer spelt in other letter
// case, a SET written with a primitive tag, BER lengths. The installer could read them from its
// own file, so none may be there.
TEST_F(Signatures, OnlyCoveredBytesInTheSignature) {
  const std::string program = test::read_file(dir() / "exit0");
  auto signature_of = [&](SignerKind kind, std::initializer_list<std::string> extra) {
    return test::cms_signature(dir() / "exit0", pki().signer(kind), extra);
  };
  const std::string ec = signature_of(SignerKind::CodeSigning, {});
  const std::string pss =
      signature_of(SignerKind::Rsa2048, {"-keyopt", "rsa_padding_mode:pss", "-keyopt", "rsa_pss_saltlen:digest"});
  auto edited = [&](const std::function<void(test::SignatureEdit&)>& change) {
    test::SignatureEdit edit;
    change(edit);
    return test::edit_signature(ec, edit);
  };
  // The signer identifier follows the certificates: the last spelling of the issuer's name.
  auto issuer_in_other_case = [&] {
    std::string der = ec;
    const std::size_t at = der.rfind("Kestrelpix Test Intermediate");
    EXPECT_NE(at, std::string::npos);
    der[at + 11] = 't';
    return der;
  };
  auto message_digest_set_tag = [&](char tag) {
    std::string der = ec;
    const std::string oid = "\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04";
    const std::size_t at = der.find(oid);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(der[at + oid.size()], '\x31');
    der[at + oid.size()] = tag;
    return der;
  };
  // The outer SEQUENCE with BER's indefinite length (its DER one is two bytes long).
  auto indefinite_length = [&] {
    EXPECT_EQ(ec.substr(0, 2), std::string("\x30\x82"));
    return std::string("\x30\x80") + ec.substr(4) + std::string(2, '\0');
  };
  struct Case {
    const char* name;
    std::function<std::string()> der;
    const char* detail;  // a part of the refusal; empty: accepted
  };
  const Case cases[] = {
      {"EC, as signed", [&] { return ec; }, ""},
      {"RSASSA-PSS, as signed", [&] { return pss; }, ""},
      {"RSASSA-PSS with a 20-byte salt",
       [&] { return signature_of(SignerKind::Rsa2048, {"-keyopt", "rsa_padding_mode:pss", "-keyopt", "rsa_pss_saltlen:20"}); },
       "RSASSA-PSS parameters"},
      {"RSASSA-PSS with the longest salt",
       [&] { return signature_of(SignerKind::Rsa2048, {"-keyopt", "rsa_padding_mode:pss"}); }, "RSASSA-PSS parameters"},
      {"listed digest with 1000 bytes of parameters", [&] { return edited([](auto& e) { e.listed_digest_parameters = 1000; }); },
       "listed digest algorithm carries parameters"},
      {"signer's digest with 1000 bytes of parameters",
       [&] { return edited([](auto& e) { e.signer_digest_parameters = 1000; }); }, "digest algorithm carries parameters"},
      {"signature algorithm with 1000 bytes of parameters",
       [&] { return edited([](auto& e) { e.signature_algorithm_parameters = 1000; }); },
       "signature algorithm carries parameters"},
      {"a second, SHA-512 entry with 900 bytes of parameters",
       [&] { return edited([](auto& e) { e.extra_sha512_parameters = 900; }); }, "carries parameters"},
      {"SHA-256 listed twice", [&] { return edited([](auto& e) { e.extra_digest_algorithms = 1; }); }, "listed twice"},
      {"signer's issuer in other letter case", issuer_in_other_case, "issuer is not written as in its certificate"},
      {"messageDigest values under tag 0x11", [&] { return message_digest_set_tag('\x11'); }, "primitive"},
      {"indefinite outer length", indefinite_length, "DER"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir() / "covered.bin";
    test::write_file(file, program + test::signature_trailer(c.der()));
    auto verified = verify_program(file, trust());
    if (*c.detail == '\0') {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().text();
    } else if (verified) {
      ADD_FAILURE() << c.name << ": passed";
    } else {
      EXPECT_TRUE(verified.error().text().starts_with("invalid signature")) << c.name << ": " << verified.error().text();
      EXPECT_NE(verified.error().text().find(c.detail), std::string::npos) << c.name << ": " << verified.error().text();
    }
  }
}

// Whom a signature must come from: the compiled-in anchors alone (never the TLS store or
// SSL_CERT_FILE), code signing wherever the path names usages, and the publisher pin.
TEST_F(Signatures, WhomTheCheckTrusts) {
  const std::string root = pki().root_pem();
  const std::string rogue_root = test::read_file(pki().rogue_root_file());
  const std::string publisher = pki().signer_key_sha256(SignerKind::CodeSigning);
  std::string publisher_upper = publisher;
  for (char& c : publisher_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    SignerKind signer;
    SignatureTrust trust;
    std::optional<fs::path> ssl_cert_file;
    const char* refusal;  // nullptr: passes
  };
  const Case cases[] = {
      {"signer chained to the anchor", SignerKind::CodeSigning, {root, ""}, {}, nullptr},
      {"no anchors configured", SignerKind::CodeSigning, {"", ""}, {}, "untrusted chain"},
      {"no anchors, SSL_CERT_FILE holds the signer's root", SignerKind::CodeSigning, {"", ""}, pki().root_file(),
       "untrusted chain"},
      {"anchors that are not PEM", SignerKind::CodeSigning, {"garbage", ""}, {}, "untrusted chain"},
      {"CA that only SSL_CERT_FILE names", SignerKind::UntrustedRoot, {root, ""}, pki().rogue_root_file(),
       "untrusted chain"},
      {"that CA compiled in instead", SignerKind::UntrustedRoot, {rogue_root, ""}, {}, nullptr},
      {"intermediate limited to serverAuth", SignerKind::ServerAuthIntermediate, {root, ""}, {}, "wrong usage"},
      {"signer key without digitalSignature", SignerKind::NoDigitalSignature, {root, ""}, {}, "wrong usage"},
      {"RSA signer of 2048 bits", SignerKind::Rsa2048, {root, ""}, {}, nullptr},
      {"pinned publisher", SignerKind::CodeSigning, {root, publisher}, {}, nullptr},
      {"pinned publisher, upper-case pin", SignerKind::CodeSigning, {root, publisher_upper}, {}, nullptr},
      {"trusted signer, other publisher pinned", SignerKind::CodeSigning,
       {root, pki().signer_key_sha256(SignerKind::NoExtendedUsage)}, {}, "publisher mismatch"},
      {"pin that is not hex", SignerKind::CodeSigning, {root, std::string(64, 'z')}, {}, "publisher mismatch"},
      {"pin cut short", SignerKind::CodeSigning, {root, publisher.substr(0, 62)}, {}, "publisher mismatch"},
  };
  for (const auto& c : cases) {
    const fs::path installer = sign(dir() / "exit0", "trust.bin", c.signer);
    if (c.ssl_cert_file) ::setenv("SSL_CERT_FILE", c.ssl_cert_file->c_str(), 1);
    auto verified = verify_program(installer, c.trust);
    ::unsetenv("SSL_CERT_FILE");
    if (c.refusal == nullptr) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().text();
    } else if (verified) {
      ADD_FAILURE() << c.name << ": passed";
    } else {
      EXPECT_TRUE(verified.error().text().starts_with(c.refusal)) << c.name << ": " << verified.error().text();
    }
  }
}

// Descriptors this process has open without close-on-exec (libcurl's wake-up socket pair is
// one) reach none of the programs it starts: the installer, the product, the browser opener.
TEST_F(Signatures, OnlyTheStandardDescriptorsReachStartedPrograms) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // no O_CLOEXEC, like a library's
  const fs::path fds = dir() / "fds";
  ::setenv("KP_TEST_PROGRAM_FDS", fds.c_str(), 1);
  const fs::path bin = dir() / "bin";
  fs::create_directories(bin);
  test::build_test_program(bin / "xdg-open", 0);
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  struct Start {
    const char* name;
    std::function<bool()> start;
  };
  const Start starts[] = {
      {"verified installer",
       [&] {
         auto verified = verify_program(sign(dir() / "exit0", "fds.bin"), trust());
         if (!verified) return false;
         auto process = start_verified(std::move(*verified));
         return process && wait_for_exit(*process).value_or(-1) == 0;
       }},
      {"product", [&] {
         auto process = start_process(dir() / "exit0");
         return process && wait_for_exit(*process).value_or(-1) == 0;
       }},
      {"browser opener", [&] { return open_in_browser("https://example.invalid/").has_value(); }},
  };
  for (const auto& s : starts) {
    fs::remove(fds);
    ASSERT_TRUE(s.start()) << s.name;
    // The opener is reaped in the background: wait (bounded) for its line.
    for (int i = 0; i < 500 && (!fs::exists(fds) || fs::file_size(fds) == 0); ++i) ::usleep(10'000);
    std::string line = fs::exists(fds) ? test::read_file(fds) : "";
    EXPECT_EQ(line, "fds 0 1 2\n") << s.name;
  }
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("KP_TEST_PROGRAM_FDS");
  ::close(leaked[0]);
  ::close(leaked[1]);
}

// An operating system failure keeps its errno value as the code, so a caller can tell a missing
// file from a refused signature.
TEST_F(Signatures, UnreadableFilesFailWithTheSystemCode) {
  auto missing = verify_program(dir() / "no-such-file", trust());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::error_code(ENOENT, std::system_category()));
  EXPECT_FALSE(verify_program(dir(), trust()));  // a directory is no program
}

}  // namespace
}  // namespace kp::platform
