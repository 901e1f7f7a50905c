/*
 * Builds throw-away certificate chains, signatures and signed files for the tests, with libcrypto
 * in this process and the openssl and cc commands as children. TestPki::create has to run first on
 * a directory: it issues the certificates in memory and leaves each signer there as PEM files,
 * which the signing and pinning functions then work from. A signature travels from cms_signature,
 * which runs openssl, through signature_trailer, which frames it, to the end of a file in
 * append_signature. edit_signature takes such a signature apart and encodes it again with changed
 * fields, but never signs again.
 */
#include "signing_fixture.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/openssl_ptr.hpp"

// POSIX leaves this declaration to the program. run_command passes it on, so that a child sees the
// same environment as the tests.
extern char** environ;

namespace kp::test {
namespace {

// In seconds, the unit X509_gmtime_adj expects: 86400. Even the ten-year span, 3650 * day =
// 315360000, fits a 32-bit long.
constexpr long day = 24L * 60 * 60;


[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test PKI: " + what); }

// Owns a certificate with its private key. The key is kept because issue() signs the next
// certificate down the chain with it.
struct Issued {
  KeyPtr key;
  CertPtr cert;
};

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  if (!try_add_extension(cert, issuer, nid, value)) fail("extension " + std::string(value));
}

// Filled by position in TestPki::create, so the order of the fields matters: not_before and
// not_after have the same type, and swapping them would still compile.
struct CertProfile {
  const char* common_name;
  bool is_ca;
  const char* extended_usage;  // nullptr: no extension
  long not_before;             // seconds from now
  long not_after;
  const char* key_usage = nullptr;  // nullptr: what a CA or a signer usually has
  int rsa_bits = 0;                 // 0: an EC key on P-256
};

// Issues a certificate; a null issuer makes it self-signed.
Issued issue(const CertProfile& profile, const Issued* issuer) {
  // One counter for all issuers, kept across calls, so no two certificates of a run share an
  // issuer and serial number. It is not guarded against use from several threads.
  static long serial = 1;
  KeyPtr key(profile.rsa_bits > 0 ? EVP_RSA_gen(static_cast<unsigned int>(profile.rsa_bits)) : EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) fail("key or certificate");
  // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), profile.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), profile.not_after);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(profile.common_name), -1,
                             -1, 0);
  // For a self-signed certificate the issuer is the certificate itself, so its subject name has to
  // be filled in before it is copied as the issuer name below.
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  // This must come after the public key is set, since "hash" is computed from it, and before the
  // authority key identifier, which copies this value from the issuer. For a self-signed
  // certificate that issuer is the one being built.
  add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  add_extension(cert.get(), issuer_cert, NID_basic_constraints, profile.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  const char* key_usage = profile.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature";
  // A usage given in the profile replaces the default instead of adding to it:
  // "critical,nonRepudiation" yields a signer without digitalSignature.
  add_extension(cert.get(), issuer_cert, NID_key_usage, profile.key_usage != nullptr ? profile.key_usage : key_usage);
  if (profile.extended_usage != nullptr) add_extension(cert.get(), issuer_cert, NID_ext_key_usage, profile.extended_usage);
  EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : key.get();
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would invalidate it.
  if (X509_sign(cert.get(), signing_key, EVP_sha256()) == 0) fail("signing the certificate");
  return Issued{std::move(key), std::move(cert)};
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, so the openssl command can use it
  // without prompting.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// Gives the base name of a signer's files. save_signer writes by it and TestPki::signer looks up
// by it, so a new kind needs a name of its own here; two kinds sharing one would overwrite each
// other's files.
const char* signer_stem(SignerKind kind) {
  switch (kind) {
    case SignerKind::CodeSigning: return "code_signing";
    case SignerKind::EmailOnly: return "email_only";
    case SignerKind::NoExtendedUsage: return "no_extended_usage";
    case SignerKind::Expired: return "expired";
    case SignerKind::UntrustedRoot: return "untrusted";
    case SignerKind::ServerAuthIntermediate: return "server_auth_intermediate";
    case SignerKind::NoDigitalSignature: return "no_digital_signature";
    case SignerKind::Rsa2048: return "rsa2048";
    case SignerKind::Rsa1024: return "rsa1024";
  }
  return "unknown";
}

void save_signer(const fs::path& dir, SignerKind kind, const Issued& leaf, const Issued& issuer) {
  const std::string stem = signer_stem(kind);
  write_file(dir / (stem + ".pem"), cert_pem(leaf.cert.get()));
  write_file(dir / (stem + ".key"), key_pem(leaf.key.get()));
  // The chain file holds only the direct issuer. For a signer below an intermediate the root is
  // therefore absent and must come from the verifier's trust; for UntrustedRoot the file holds the
  // rogue root itself.
  write_file(dir / (stem + "_chain.pem"), cert_pem(issuer.cert.get()));
}

}  // namespace

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  // An empty file inserts nothing and sets the output stream's failbit, but that does not throw
  // and the result is simply an empty string.
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream keeps an earlier failure, so this one check also catches a file that could not be
  // opened or a write that fell short.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Runs a program found through PATH and waits for it. The result is its exit code, or -1 if it
// could not be started or waited for, or was ended by a signal. No shell is involved, so paths
// with spaces need no quoting. argv must hold at least the program's name.
int run_command(const std::vector<std::string>& argv) {
  // posix_spawnp takes pointers to non-const characters, hence the copy. The pointers refer into
  // args, which must stay unchanged until the call; the list ends with a null pointer.
  std::vector<std::string> args(argv);
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handled by this process can interrupt the wait; the child is still there, so the
    // wait is repeated.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestPki TestPki::create(const fs::path& dir) {
  fs::create_directories(dir);
  // Validity starts a day in the past, so that small clock differences do not make a fresh
  // certificate "not yet valid". The root's private key is never written to disk: nothing more can
  // be issued under it once this function returns.
  const Issued root = issue({"Kestrelpix Test Root", true, nullptr, -day, 3650 * day}, nullptr);
  const Issued intermediate = issue({"Kestrelpix Test Intermediate", true, nullptr, -day, 3650 * day}, &root);
  const Issued rogue_root = issue({"Rogue Root", true, nullptr, -day, 3650 * day}, nullptr);

  save_signer(dir, SignerKind::CodeSigning,
              issue({"Kestrelpix Test Publisher", false, "codeSigning", -day, 365 * day}, &intermediate), intermediate);
  save_signer(dir, SignerKind::EmailOnly,
              issue({"Mail Only", false, "emailProtection", -day, 365 * day}, &intermediate), intermediate);
  save_signer(dir, SignerKind::NoExtendedUsage, issue({"No Usage", false, nullptr, -day, 365 * day}, &intermediate),
              intermediate);
  save_signer(dir, SignerKind::Expired,
              issue({"Expired Publisher", false, "codeSigning", -30 * day, -10 * day}, &intermediate), intermediate);
  save_signer(dir, SignerKind::UntrustedRoot,
              issue({"Rogue Publisher", false, "codeSigning", -day, 365 * day}, &rogue_root), rogue_root);
  // The limit to serverAuth sits on the issuing CA while the leaf below it claims codeSigning, so
  // looking at the leaf alone would not reveal the conflict.
  const Issued tls_intermediate =
      issue({"Kestrelpix TLS Intermediate", true, "serverAuth", -day, 3650 * day}, &root);
  save_signer(dir, SignerKind::ServerAuthIntermediate,
              issue({"Publisher Under TLS", false, "codeSigning", -day, 365 * day}, &tls_intermediate),
              tls_intermediate);
  save_signer(dir, SignerKind::NoDigitalSignature,
              issue({"Non-repudiation Only", false, "codeSigning", -day, 365 * day, "critical,nonRepudiation"},
                    &intermediate),
              intermediate);
  save_signer(dir, SignerKind::Rsa2048,
              issue({"RSA Publisher", false, "codeSigning", -day, 365 * day, nullptr, 2048}, &intermediate),
              intermediate);
  save_signer(dir, SignerKind::Rsa1024,
              issue({"Weak RSA Publisher", false, "codeSigning", -day, 365 * day, nullptr, 1024}, &intermediate),
              intermediate);
  // Stored apart from the root file, so a test can choose to trust the rogue root; by default it
  // is not among the anchors in root_pem_.
  write_file(dir / "rogue_root.pem", cert_pem(rogue_root.cert.get()));

  TestPki pki;
  pki.dir_ = dir;
  pki.root_pem_ = cert_pem(root.cert.get());
  write_file(pki.root_file(), pki.root_pem_);
  return pki;
}

// Only puts the paths together and does not check that the files exist; create must have written
// them.
SignerFiles TestPki::signer(SignerKind kind) const {
  const std::string stem = signer_stem(kind);
  return SignerFiles{dir_ / (stem + ".pem"), dir_ / (stem + ".key"), dir_ / (stem + "_chain.pem")};
}

// The digest is taken over the DER encoding of the public key with its algorithm, not over the
// certificate, so another certificate for the same key would give the same value. The result is 64
// lower-case hex digits.
std::string TestPki::signer_key_sha256(SignerKind kind) const {
  const std::string cert_text = read_file(signer(kind).cert);
  const BioPtr pem(BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size())));
  const CertPtr cert(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
  if (!cert) fail("reading a signer certificate");
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  if (size <= 0) fail("encoding a public key");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(der, static_cast<std::size_t>(size), digest, &digest_size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < digest_size; ++i) {
    // High half first: the byte 0xA7 gives 'a' (10) and then '7'.
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xF];
  }
  return text;
}

// Frames a signature as the Linux kernel does for modules: signature, 12 bytes of information,
// marker. A reader works backwards from the end of the file, finding the marker, then the length,
// then the start of the signature. A 1500-byte signature gives 1500 + 12 + 28 = 1540 bytes.
std::string signature_trailer(const std::string& der_signature) {
  std::string trailer;
  trailer += der_signature;
  // Stored big-endian in the last four information bytes: 1500 is 0x05DC and becomes 0, 0, 0x05,
  // 0xDC.
  const auto size = static_cast<std::uint32_t>(der_signature.size());
  // algorithm 0, hash 0, id type 2 (PKCS#7), signer length 0, key id length 0, 3 pad bytes
  const char info[12] = {0, 0, 2, 0, 0, 0, 0, 0,
                         static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                         static_cast<char>(size >> 8), static_cast<char>(size)};
  // The length is given explicitly because the block contains zero bytes, at which a C string
  // would end.
  trailer.append(info, sizeof info);
  trailer += "~Module signature appended~\n";
  return trailer;
}

// Applies the requested changes to the parsed envelope and returns it as DER. The signature value
// itself is left as it was. Input that is not a PKCS#7 SignedData throws; the signer edits need at
// least one signer and touch only the first.
std::string edit_signature(const std::string& der_signature, const SignatureEdit& edit) {
  // d2i_PKCS7 moves the pointer it is given, so it gets one of its own.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der_signature.data());
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> pkcs7(
      d2i_PKCS7(nullptr, &cursor, static_cast<long>(der_signature.size())), PKCS7_free);
  if (!pkcs7 || PKCS7_type_is_signed(pkcs7.get()) == 0) fail("not a SignedData signature");
  PKCS7_SIGNED* signed_data = pkcs7->d.sign;
  // Repeats SHA-256 in the list of digest algorithms: with 3, a signature that listed it once
  // lists it four times. The stack owns the pushed entries.
  for (int i = 0; i < edit.extra_digest_algorithms; ++i) {
    X509_ALGOR* algorithm = X509_ALGOR_new();
    X509_ALGOR_set_md(algorithm, EVP_sha256());
    sk_X509_ALGOR_push(signed_data->md_algs, algorithm);
  }
  if (edit.unsigned_attribute > 0) {
    // Static because the identifier can be registered only once per process; a second OBJ_create
    // for it would fail.
    static const int payload_nid = OBJ_create("1.3.6.1.4.1.55555.1", "kpTestPayload", "Kestrelpix test payload");
    ASN1_OCTET_STRING* payload = ASN1_OCTET_STRING_new();
    const std::string bytes(edit.unsigned_attribute, 'P');
    ASN1_OCTET_STRING_set(payload, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signed_data->signer_info, 0);
    // Goes among the unsigned attributes, which the signer's signature does not cover. On success
    // the attribute owns the payload, so it is not freed here.
    if (PKCS7_add_attribute(signer, payload_nid, V_ASN1_OCTET_STRING, payload) != 1) fail("unsigned attribute");
  }
  if (!edit.extra_certificate.empty()) {
    const std::string pem = read_file(edit.extra_certificate);
    const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert || PKCS7_add_certificate(pkcs7.get(), cert.get()) != 1) fail("extra certificate");
  }
  if (edit.add_crl) {
    // A revocation list signed by a throw-away key: nothing checks it, it only has to be there.
    KeyPtr key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CRL Issuer"), -1, -1, 0);
    X509_CRL_set_issuer_name(crl.get(), issuer);
    X509_NAME_free(issuer);
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    X509_CRL_set1_lastUpdate(crl.get(), now);
    ASN1_TIME_free(now);
    if (!key || X509_CRL_sign(crl.get(), key.get(), EVP_sha256()) == 0) fail("revocation list");
    if (PKCS7_add_crl(pkcs7.get(), crl.get()) != 1) fail("adding the revocation list");
  }
  PKCS7_SIGNER_INFO* first_signer = sk_PKCS7_SIGNER_INFO_value(signed_data->signer_info, 0);
  // Tested for presence, not for zero, so that 0 can be written as a version too.
  if (edit.signed_data_version) ASN1_INTEGER_set(signed_data->version, *edit.signed_data_version);
  if (edit.signer_info_version) ASN1_INTEGER_set(first_signer->version, *edit.signer_info_version);
  if (!edit.content_type.empty()) {
    ASN1_OBJECT_free(signed_data->contents->type);
    // The 1 makes OBJ_txt2obj accept only the dotted numeric form, not names.
    signed_data->contents->type = OBJ_txt2obj(edit.content_type.c_str(), 1);
  }
  if (!edit.signature_algorithm.empty()) {
    // V_ASN1_UNDEF drops the old algorithm's parameters. This runs before with_parameters, which
    // keeps the identifier it finds and would otherwise have its parameters removed again here.
    X509_ALGOR_set0(first_signer->digest_enc_alg, OBJ_txt2obj(edit.signature_algorithm.c_str(), 1), V_ASN1_UNDEF,
                    nullptr);
  }
  auto with_parameters = [](X509_ALGOR* algorithm, std::size_t size) {
    if (size == 0) return;
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    ASN1_OCTET_STRING* parameters = ASN1_OCTET_STRING_new();
    const std::string bytes(size, 'U');
    ASN1_OCTET_STRING_set(parameters, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // X509_ALGOR_set0 releases the old identifier before storing the new one, and oid points at
    // that old one, so a duplicate is passed. It also takes ownership of the parameters.
    X509_ALGOR_set0(algorithm, OBJ_dup(oid), V_ASN1_OCTET_STRING, parameters);
  };
  // Entry 0 is still the one the signature came with, because the extra algorithms were pushed
  // behind it.
  with_parameters(sk_X509_ALGOR_value(signed_data->md_algs, 0), edit.listed_digest_parameters);
  with_parameters(first_signer->digest_alg, edit.signer_digest_parameters);
  with_parameters(first_signer->digest_enc_alg, edit.signature_algorithm_parameters);
  if (edit.extra_sha512_parameters > 0) {
    X509_ALGOR* algorithm = X509_ALGOR_new();
    X509_ALGOR_set_md(algorithm, EVP_sha512());
    with_parameters(algorithm, edit.extra_sha512_parameters);
    sk_X509_ALGOR_push(signed_data->md_algs, algorithm);
  }
  unsigned char* out = nullptr;
  const int size = i2d_PKCS7(pkcs7.get(), &out);
  if (size <= 0) fail("encoding the edited signature");
  // Through CMS once more, which writes its sets in DER's order (PKCS#7 keeps the certificates
  // in the order they were added), as a signer would have written the edited envelope.
  const unsigned char* encoded = out;
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(d2i_CMS_ContentInfo(nullptr, &encoded, size),
                                                                         CMS_ContentInfo_free);
  OPENSSL_free(out);
  // With a null pointer the encoder allocates a buffer; otherwise it would write into the one just
  // freed.
  out = nullptr;
  const int cms_size = cms ? i2d_CMS_ContentInfo(cms.get(), &out) : 0;
  if (cms_size <= 0) fail("encoding the edited signature as CMS");
  std::string edited(reinterpret_cast<const char*>(out), static_cast<std::size_t>(cms_size));
  OPENSSL_free(out);
  return edited;
}

// Signs the input's bytes with the openssl command and returns the DER. Unless extra asks
// otherwise the signature is detached, holding a digest and not the content. It passes through a
// ".sig" file beside the input, so the same input must not be signed twice at once.
std::string cms_signature(const fs::path& input, const SignerFiles& signer, std::initializer_list<std::string> extra) {
  const fs::path der = input.string() + ".sig";
  std::vector<std::string> args = {"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256",
                                   "-in", input.string(), "-out", der.string(), "-signer", signer.cert.string(),
                                   "-inkey", signer.key.string(), "-certfile", signer.chain.string()};
  args.insert(args.end(), extra);
  if (run_command(args) != 0) throw std::runtime_error("openssl cms -sign failed for " + input.string());
  std::string signature = read_file(der);
  fs::remove(der);
  return signature;
}

void append_signature(const fs::path& file, const SignerFiles& signer) {
  // The signature is finished before the file is opened for appending, so it covers the file
  // without its trailer. Calling this again on the same file would sign the first trailer along
  // with the content.
  const std::string trailer = signature_trailer(cms_signature(file, signer));
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(trailer.data(), static_cast<std::streamsize>(trailer.size()));
  if (!out.flush()) throw std::runtime_error("cannot append to " + file.string());
}

void sign_file(const fs::path& input, const fs::path& output, const SignerFiles& signer) {
  write_file(output, read_file(input));  // a plain data file, like a download: not executable
  append_signature(output, signer);
}

// Compiles a small C program that leaves traces for a test to read and returns exit_code. Only the
// low 8 bits of that code reach the parent, so it should lie within 0 to 255: 256 would arrive as
// 0.
fs::path build_test_program(const fs::path& output, int exit_code) {
  const fs::path source = output.string() + ".c";
  // The descriptor list is complete before its output file is opened, so that file does not list
  // itself: with only the standard streams open the line is "fds 0 1 2". Stopping 16 bytes short
  // of the buffer's end leaves room for the longest entry, " 1023", and the terminator. Both files
  // are appended to, so repeated runs add lines.
  write_file(source,
             "#include <fcntl.h>\n"
             "#include <stdio.h>\n"
             "#include <stdlib.h>\n"
             "int main(int argc, char** argv) {\n"
             "  (void)argv;\n"
             "  const char* mark = getenv(\"KP_TEST_PROGRAM_MARK\");\n"
             "  if (mark != NULL) {\n"
             "    FILE* f = fopen(mark, \"a\");\n"
             "    if (f != NULL) { fprintf(f, \"ran %d\\n\", argc); fclose(f); }\n"
             "  }\n"
             "  const char* fds = getenv(\"KP_TEST_PROGRAM_FDS\");\n"
             "  if (fds != NULL) {\n"
             "    char line[4096] = \"fds\";\n"
             "    size_t used = 3;\n"
             "    for (int fd = 0; fd < 1024; ++fd) {\n"
             "      if (fcntl(fd, F_GETFD) != -1 && used < sizeof line - 16)\n"
             "        used += (size_t)snprintf(line + used, sizeof line - used, \" %d\", fd);\n"
             "    }\n"
             "    FILE* f = fopen(fds, \"a\");\n"
             "    if (f != NULL) { fprintf(f, \"%s\\n\", line); fclose(f); }\n"
             "  }\n"
             "  return " + std::to_string(exit_code) + ";\n"
             "}\n");
  if (run_command({"cc", "-O1", "-o", output.string(), source.string()}) != 0) {
    throw std::runtime_error("cc failed for " + source.string());
  }
  fs::remove(source);
  return output;
}

}  // namespace kp::test
