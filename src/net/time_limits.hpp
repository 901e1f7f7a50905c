// The time limits of the program's requests, declared once, here (the README's "Time limits"
// table quotes them): a silent peer is a failed request, never a frozen program.
#pragma once

#include <chrono>

namespace kp::net::time_limits {

using namespace std::chrono_literals;

struct Limits {
  std::chrono::milliseconds connect;  // to connect, the TLS handshake included
  std::chrono::milliseconds silence;  // without a byte
  std::chrono::milliseconds total;    // in all; 0 = none
};

// The running-product probe on 127.0.0.1:43936: a time-out means "not running".
inline constexpr Limits probe{2s, 3s, 5s};
// The release lookup: a time-out is a network failure.
inline constexpr Limits lookup{10s, 20s, 30s};
// The installer download: no overall limit (a slow line may take long). A client's default.
inline constexpr Limits download{15s, 60s, 0s};

}  // namespace kp::net::time_limits
