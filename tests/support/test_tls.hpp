// A test certificate authority and a server certificate for 127.0.0.1 / localhost, generated
// once per test process. Point the client at ca_file() to trust the loopback TLS server; leave
// it at the system store to see that server rejected as untrusted.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace kp::test {

class TestTls {
 public:
  // The process-wide instance (generated on first use; throws std::runtime_error on failure).
  static const TestTls& instance();

  // PEM file holding only the test CA's certificate.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // The server's certificate (signed by the test CA) and its private key, for SSL_CTX use.
  X509* server_certificate() const { return server_cert_; }
  EVP_PKEY* server_key() const { return server_key_; }

  TestTls(const TestTls&) = delete;
  TestTls& operator=(const TestTls&) = delete;
  ~TestTls();

 private:
  TestTls();
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::string ca_pem_;
  X509* server_cert_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
};

}  // namespace kp::test
