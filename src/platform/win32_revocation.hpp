// Revocation of a certificate chain, judged apart from its trust (which WinVerifyTrust or
// WinHTTP decide): a revoked certificate refuses, while revocation information that cannot be
// had (offline, blocked, none published) does not, since a firewall must not stop every install.
#pragma once

// The chain parameters' fields for the revocation wait.
#ifndef CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#endif
#include "platform/win32_support.hpp"

#include <wincrypt.h>

namespace kp::platform::win32 {

enum class Revocation { Good, Revoked, Unknown };

// The answer that a chain's error status gives; errors other than revocation are not judged.
Revocation revocation_of(DWORD chain_error_status);

// The whole wait for revocation information, every certificate of a chain together.
inline constexpr DWORD revocation_wait_ms = 15'000;

// Builds the chain of `cert` for `usage` (an OID), with `extra` as further intermediates, and
// checks every certificate of it but the root (which only its own distrust can revoke) for
// revocation within `wait_ms`.
std::expected<Revocation, Failure> chain_revocation(PCCERT_CONTEXT cert, HCERTSTORE extra, LPCSTR usage,
                                                    DWORD wait_ms = revocation_wait_ms);

}  // namespace kp::platform::win32
