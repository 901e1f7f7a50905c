// Adds a certificate (PEM, on standard input) to the machine's trusted root store, as an
// administrator would for a company CA: the Windows end-to-end run trusts its test CA this way,
// inside its own Wine prefix. The machine store, because adding to the user's root store asks
// the user on Windows.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<BYTE> der_of(const std::string& pem) {
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
    return {};
  }
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr)) {
    return {};
  }
  der.resize(size);
  return der;
}

}  // namespace

int main() {
  std::cin >> std::noskipws;
  const std::string input{std::istream_iterator<char>(std::cin), std::istream_iterator<char>()};
  const std::vector<BYTE> der = der_of(input);
  if (der.empty()) {
    std::fprintf(stderr, "trust_root: no PEM certificate on standard input\n");
    return 2;
  }
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (store == nullptr) {
    std::fprintf(stderr, "trust_root: CertOpenStore failed: %lu\n", ::GetLastError());
    return 3;
  }
  const BOOL added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                        static_cast<DWORD>(der.size()),
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = ::GetLastError();
  ::CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "trust_root: CertAddEncodedCertificateToStore failed: 0x%lx\n", error);
    return 4;
  }
  return 0;
}
