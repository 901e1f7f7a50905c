// Header values a server sends: header lines (folded ones too), Retry-After in seconds or as a
// date, and a redirect's Location against the request's address. The input's first line is the
// Retry-After value, the second the Location, the rest header lines.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/retry.hpp"
#include "net/transfer.hpp"

namespace {

std::string_view next_line(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view retry_after = next_line(text);
  const std::string_view location = next_line(text);

  // Any moment the program may run at, the clock's limits included.
  for (const auto now : {std::chrono::system_clock::time_point{}, std::chrono::system_clock::now(),
                         std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 366)}) {
    if (const auto wait = kp::net::retry_after_wait(retry_after, now); wait && !(wait->count() >= 0)) __builtin_trap();
    const auto policy = kp::net::download_retry_policy();
    const auto wait = kp::net::wait_before_retry(policy, std::chrono::duration<double>(1.0), 503, retry_after, now);
    if (!(wait <= policy.max_interval)) __builtin_trap();
  }

  for (const char* base : {"https://releases.example.test/a/b?x=1", "http://127.0.0.1:8080/"}) {
    const std::string next = kp::net::resolve_location(base, location);
    (void)kp::net::redirect_allowed(base, next);
    (void)kp::net::is_https(next);
  }
  (void)kp::net::redirect_keeps_method(303, location);

  kp::net::Headers headers;
  while (!text.empty()) kp::net::add_header_line(headers, next_line(text));
  for (const char* name : {"Content-Length", "Location", "Retry-After", "Transfer-Encoding", "Content-Type"}) {
    (void)kp::net::find_header(headers, name);
  }
  return 0;
}
