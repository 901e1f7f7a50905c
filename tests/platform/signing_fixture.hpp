// Test-time code signing: a throw-away PKI made with the OpenSSL API, files signed with the
// openssl command line in the appended-CMS layout the program verifies, and tiny real
// programs compiled with the system's C compiler to serve as installers.
//
//   auto pki = kp::test::TestPki::create(dir / "pki");
//   auto program = kp::test::build_test_program(dir / "prog", 0);
//   kp::test::sign_file(program, dir / "signed.bin", pki.signer(kp::test::SignerKind::CodeSigning));
//   platform::verify_program(dir / "signed.bin", {.anchors_pem = pki.root_pem(), .signer_sha256 = {}});
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kp::test {

namespace fs = std::filesystem;

// The certificate, key and chain (intermediate) files of one signer, in PEM.
struct SignerFiles {
  fs::path cert;
  fs::path key;
  fs::path chain;
};

enum class SignerKind {
  CodeSigning,             // issued by the test intermediate, code-signing usage, valid now
  EmailOnly,               // valid, but its extended key usage is e-mail protection only
  NoExtendedUsage,         // valid, without any extended key usage extension
  Expired,                 // code-signing usage, validity ended ten days ago
  UntrustedRoot,           // code-signing usage, issued under a root that nobody trusts
  ServerAuthIntermediate,  // code-signing usage, under an intermediate limited to serverAuth
  NoDigitalSignature,      // code-signing usage, but its key usage allows non-repudiation only
  Rsa2048,                 // like CodeSigning, with an RSA key of 2048 bits
  Rsa1024,                 // like CodeSigning, with an RSA key of 1024 bits (too weak)
};

class TestPki {
 public:
  // Makes every key and certificate under `dir` (created when missing).
  static TestPki create(const fs::path& dir);

  // The root certificate to configure as the trust anchor.
  const std::string& root_pem() const { return root_pem_; }
  fs::path root_file() const { return dir_ / "root.pem"; }
  // The root of UntrustedRoot, which no test configures as an anchor.
  fs::path rogue_root_file() const { return dir_ / "rogue_root.pem"; }
  SignerFiles signer(SignerKind kind) const;
  // Hex SHA-256 of the signer certificate's SubjectPublicKeyInfo, as a publisher pin names it.
  std::string signer_key_sha256(SignerKind kind) const;

 private:
  fs::path dir_;
  std::string root_pem_;
};

// The DER signature release tooling makes of `input` (`openssl cms -sign -binary -outform DER
// -md sha256 -signer -inkey -certfile`), with `extra` options added (for example other padding).
// Throws std::runtime_error when openssl fails.
std::string cms_signature(const fs::path& input, const SignerFiles& signer,
                          std::initializer_list<std::string> extra = {});
// Signs `input` the way release tooling does (`openssl cms -sign -binary -outform DER -md
// sha256 -signer -inkey -certfile`) and writes content, signature, information block and
// magic to `output`. Throws std::runtime_error when openssl fails.
void sign_file(const fs::path& input, const fs::path& output, const SignerFiles& signer);
// The same in place: the signature, information block and magic are appended to `file`,
// which is read as a stream (a file of any size).
void append_signature(const fs::path& file, const SignerFiles& signer);

// The signature trailer for an already made DER signature (used to build damaged files).
std::string signature_trailer(const std::string& der_signature);

// Changes to a made DER signature that leave everything it signs as it was: bytes and work
// that ride along outside the signed part.
struct SignatureEdit {
  int extra_digest_algorithms = 0;   // SHA-256 entries added to the digest-algorithm list
  std::size_t unsigned_attribute = 0;  // bytes of an unsigned attribute added to the signer (0: none)
  fs::path extra_certificate;          // a PEM certificate added to the signature's certificates
  bool add_crl = false;                // a revocation list added to the signature
  // Envelope fields outside the signed bytes, set to other values (unset: as signed).
  std::optional<long> signed_data_version;
  std::optional<long> signer_info_version;
  std::string content_type;         // the encapsulated content's type, as a dotted OID
  std::string signature_algorithm;  // the signer's signature algorithm, as a dotted OID
  // Bytes of an OCTET STRING given as parameters to an algorithm identifier (0: as signed).
  std::size_t listed_digest_parameters = 0;        // the first entry of the digest-algorithm list
  std::size_t signer_digest_parameters = 0;        // the signer's digest algorithm
  std::size_t signature_algorithm_parameters = 0;  // the signer's signature algorithm
  std::size_t extra_sha512_parameters = 0;         // a SHA-512 entry added to the list with these
};
std::string edit_signature(const std::string& der_signature, const SignatureEdit& edit);

// Compiles a tiny C program that exits with `exit_code`. When it runs and the environment
// variable KP_TEST_PROGRAM_MARK names a file, it appends one line "ran <argc>" to that file;
// when KP_TEST_PROGRAM_FDS names one, it appends the numbers of its open descriptors, e.g.
// "fds 0 1 2\n".
fs::path build_test_program(const fs::path& output, int exit_code);

// Runs a program found on PATH with the given arguments (no shell); returns its exit status.
int run_command(const std::vector<std::string>& argv);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

}  // namespace kp::test
