/*
 * Turns byte counts into readable text, looks up the user name in the environment, and names the
 * build target through preprocessor branches. The functions do not depend on one another and keep
 * no changing state.
 */
#include "crash/facts.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/platform.hpp"

namespace kp::crash {

std::string memory_size_text(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 9> units{"B",   "kiB", "MiB", "GiB", "TiB",
                                                         "PiB", "EiB", "ZiB", "YiB"};
  const double n = static_cast<double>(bytes);
  if (n == 0.0) return "0 B";
  // The whole part of the base-1024 logarithm selects the unit: 1536 gives about 1.06, so index 1
  // and "1.5 kiB".
  const double raw = std::floor(std::log(n) / 6.931471805599453);  // ln 1024
  long long e = 0;
  if (!std::isnan(raw)) {
    e = static_cast<long long>(std::clamp(raw, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                          static_cast<double>(std::numeric_limits<std::int32_t>::max())));
  }
  // Keeps the index inside the units table. The largest 64-bit count reaches only index 6, EiB.
  e = std::clamp<long long>(e, 0, 8);
  const double v = n / std::pow(1024.0, static_cast<double>(e));

  // Two decimals the way decimal formatting rounds them (correctly, from the exact value,
  // independent of the locale), read back, then written in the shortest form.
  std::array<char, 64> buffer{};
  auto fixed = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::fixed, 2);
  double cut = 0.0;
  std::from_chars(buffer.data(), fixed.ptr, cut);
  // Reading the rounded text back drops trailing zeros: "1.50" becomes "1.5". One byte less than 1
  // GiB rounds up to "1024 MiB", because the unit was chosen before rounding.
  auto shortest = std::to_chars(buffer.data(), buffer.data() + buffer.size(), cut);
  std::string text(buffer.data(), shortest.ptr);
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
