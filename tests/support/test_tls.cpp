/*
 * Builds a certificate authority and a server certificate signed by it, both in memory, and writes
 * only the authority's certificate to a temporary file. The constructor makes the authority first,
 * since the server certificate takes its issuer name, key identifier and signature from it.
 * Failures go through check(), which throws, and the owning pointers free what was made so far.
 * instance() shares one result across the process.
 */
#include "support/test_tls.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/openssl_ptr.hpp"

namespace kp::test {
namespace {


void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS set-up failed: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  check(try_add_extension(cert, issuer, nid, value), "certificate extension");
}

// A certificate for `subject_cn` with `key`, valid from an hour ago for a day, signed by
// `issuer` (itself when null); the caller signs it.
CertPtr new_certificate(const char* subject_cn, EVP_PKEY* key, long serial, X509* issuer) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "notAfter");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kestrelpix tests"),
                                   -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject_cn),
                                       -1, -1, 0) == 1,
        "subject");
  // A self-issued certificate copies its own subject as issuer, so the subject must be filled in
  // before this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  return cert;
}

// Must come after all extensions are added, because the signature covers them. X509_sign() returns
// the signature's size, or 0 on failure.
void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signing"); }

std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM encoding");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The data pointer belongs to the BIO, so the bytes are copied out before it is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestTls::TestTls() {
  KeyPtr ca_key = new_key();
  CertPtr ca = new_certificate("Kestrelpix Test CA", ca_key.get(), 1, nullptr);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // "hash" is computed from the certificate's public key, which new_certificate() has already set.
  // The server's "keyid:always" below needs this identifier on the authority.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  sign(ca.get(), ca_key.get());

  KeyPtr server_key = new_key();
  CertPtr server = new_certificate("127.0.0.1", server_key.get(), 2, ca.get());
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  sign(server.get(), ca_key.get());

  ca_pem_ = to_pem(ca.get());
  ca_file_ = dir_ / "test-ca.pem";
  // The temporary stream closes at the end of this statement, so the size check below sees the
  // flushed file.
  std::ofstream(ca_file_, std::ios::binary) << ca_pem_;
  check(std::filesystem::file_size(ca_file_) == ca_pem_.size(), "writing the CA file");
  // Ownership moves to the raw members only after the last check: if the constructor threw,
  // ~TestTls() would not run to free them. The authority's key is freed on return, so nothing more
  // can be signed with it.
  server_cert_ = server.release();
  server_key_ = server_key.release();
}

TestTls::~TestTls() {
  X509_free(server_cert_);
  EVP_PKEY_free(server_key_);
}

const TestTls& TestTls::instance() {
  // Initialised once even if several threads arrive together; if the constructor throws, the next
  // call tries again.
  static const TestTls tls;
  return tls;
}

}  // namespace kp::test
