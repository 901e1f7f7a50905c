// What both halves of the platform layer say when a code signature is refused, and the
// publisher pin they both apply, so that the log reads the same on every system.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/failure.hpp"

namespace kp::platform {

enum class SignatureRefusal : std::uint8_t {
  NoSignature,
  BadDigest,
  UntrustedChain,
  WrongUsage,
  PublisherMismatch,
  InvalidSignature,  // a form the check does not take: too costly, too weak, or carrying unsigned bytes
};

inline std::string_view refusal_text(SignatureRefusal reason) {
  switch (reason) {
    case SignatureRefusal::NoSignature: return "no signature";
    case SignatureRefusal::BadDigest: return "bad digest";
    case SignatureRefusal::UntrustedChain: return "untrusted chain";
    case SignatureRefusal::WrongUsage: return "wrong usage";
    case SignatureRefusal::PublisherMismatch: return "publisher mismatch";
    case SignatureRefusal::InvalidSignature: return "invalid signature";
  }
  return "refused";
}

// The failure's text starts with the reason, e.g. "untrusted chain: certificate has expired".
inline Failure signature_refused(SignatureRefusal reason, std::string_view detail, std::error_code code) {
  return Failure(code, std::string(refusal_text(reason)) + ": " + std::string(detail));
}

using Sha256 = std::array<std::uint8_t, 32>;

// The pin is hex text (either case); an empty pin accepts any trusted publisher. A pin that is
// not 64 hex digits matches nobody, so a mistyped setting refuses rather than trusts.
inline bool publisher_allowed(std::string_view pin_hex, const Sha256& signer_key_sha256) {
  if (pin_hex.empty()) return true;
  if (pin_hex.size() != signer_key_sha256.size() * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < signer_key_sha256.size(); ++i) {
    const int high = nibble(pin_hex[2 * i]);
    const int low = nibble(pin_hex[2 * i + 1]);
    if (high < 0 || low < 0 || ((high << 4) | low) != signer_key_sha256[i]) return false;
  }
  return true;
}

}  // namespace kp::platform
