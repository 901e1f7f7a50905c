// The only addresses ever handed to the web browser, shared by both halves of the platform layer.
#pragma once

#include <cstddef>
#include <string_view>

namespace kp::platform {

// An http or https address (scheme in any case) with something after the scheme, and no
// spaces or control characters that could be read as a second argument.
inline bool is_web_address(std::string_view url) {
  auto starts_with_nocase = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if ((url[i] | 0x20) != prefix[i] && url[i] != prefix[i]) return false;
    }
    return true;
  };
  if (!starts_with_nocase("http://") && !starts_with_nocase("https://")) return false;
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace kp::platform
