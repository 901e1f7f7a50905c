// What the crash-report service answers to hold reports back (Retry-After and
// X-Sentry-Rate-Limits), and the crash-report address read from a setting. The input's first
// line is the Retry-After value, the second the rate-limit header, the rest the address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crash/dsn.hpp"
#include "crash/rate_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto next_line = [&] {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    return line;
  };
  const std::string_view retry_after = next_line();
  const std::string_view rate_limits = next_line();
  for (const long status : {200L, 429L, 503L}) {
    if (const auto limit = kp::crash::event_rate_limit(status, retry_after, rate_limits); limit && limit->count() < 0) {
      __builtin_trap();
    }
  }
  if (const auto dsn = kp::crash::Dsn::parse(text)) {
    (void)dsn->envelope_url();
    (void)dsn->auth_header("kestrelpix-fuzz/1");
  }
  return 0;
}
