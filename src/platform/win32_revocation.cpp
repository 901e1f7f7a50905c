#include "platform/win32_revocation.hpp"

#include <algorithm>
#include <memory>

namespace kp::platform::win32 {

Revocation revocation_of(DWORD chain_error_status) {
  if ((chain_error_status & CERT_TRUST_IS_REVOKED) != 0) return Revocation::Revoked;
  if ((chain_error_status & (CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION)) != 0) {
    return Revocation::Unknown;
  }
  return Revocation::Good;
}

std::expected<Revocation, Failure> chain_revocation(PCCERT_CONTEXT cert, HCERTSTORE extra, LPCSTR usage,
                                                    DWORD wait_ms) {
  if (cert == nullptr) return std::unexpected(Failure::from_windows(ERROR_NOT_FOUND));
  LPSTR usages[] = {const_cast<LPSTR>(usage)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  para.dwUrlRetrievalTimeout = std::max<DWORD>(wait_ms, 1);  // 0 would mean the system's default
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!::CertGetCertificateChain(nullptr, cert, nullptr, extra, &para,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                     CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT,
                                 nullptr, &chain)) {
    return std::unexpected(last_error());
  }
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&::CertFreeCertificateChain)> owned(
      chain, &::CertFreeCertificateChain);
  return revocation_of(chain->TrustStatus.dwErrorStatus);
}

}  // namespace kp::platform::win32
