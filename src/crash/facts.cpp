#include "crash/facts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "platform/platform.hpp"

namespace kp::crash {

std::string memory_size_text(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 9> units{"B",   "kiB", "MiB", "GiB", "TiB",
                                                         "PiB", "EiB", "ZiB", "YiB"};
  const double n = static_cast<double>(bytes);
  if (n == 0.0) return "0 B";
  const double raw = std::floor(std::log(n) / 6.931471805599453);  // ln 1024
  long long e = 0;
  if (!std::isnan(raw)) {
    e = static_cast<long long>(std::clamp(raw, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                          static_cast<double>(std::numeric_limits<std::int32_t>::max())));
  }
  e = std::clamp<long long>(e, 0, 8);
  const double v = n / std::pow(1024.0, static_cast<double>(e));

  // Two decimals rounded from the exact value, half to even (as decimal formatting does, and
  // independent of the locale), then trailing zeros dropped. v is below 2048, so v * 100 is
  // exact in long double; written by hand because std::to_chars(double) would add 170 kB of
  // tables to the Windows program.
  const auto hundredths = static_cast<std::uint64_t>(std::nearbyint(static_cast<long double>(v) * 100));
  std::string text = std::to_string(hundredths / 100);
  if (const auto fraction = hundredths % 100; fraction != 0) {
    text += '.';
    text += static_cast<char>('0' + fraction / 10);
    if (fraction % 10 != 0) text += static_cast<char>('0' + fraction % 10);
  }
  text += ' ';
  text += units[static_cast<std::size_t>(e)];
  return text;
}

std::string user_name() {
  for (const char* variable : {"USER", "USERNAME"}) {
    if (auto value = platform::environment_variable(variable)) return *value;
  }
  return {};
}

std::string_view build_os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

// Describes the build, not the machine: an x86_64 program under emulation still answers "x86_64".
std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace kp::crash
