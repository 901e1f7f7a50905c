// What the application asks for after a message, as a value. The shell carries it out with
// the services main.cpp hands it, so update itself touches nothing outside the state.
#pragma once

#include <functional>
#include <string>
#include <variant>

namespace kp {

struct NoEffect {
  bool operator==(const NoEffect&) const = default;
};
// Open the address in the user's web browser; whatever the outcome, nothing more happens.
struct OpenAddress {
  std::string url;
  bool operator==(const OpenAddress&) const = default;
};
// Start the installed product, then end the process at once with status 0: no queued message
// is handled, no screen is rebuilt and no closing step of start-up runs.
struct LaunchProductAndEnd {
  bool operator==(const LaunchProductAndEnd&) const = default;
};
using Effect = std::variant<NoEffect, OpenAddress, LaunchProductAndEnd>;

// The operations that effects need; the real ones are assembled once, in main.cpp.
struct EffectServices {
  std::function<void()> launch_product;
  std::function<void(const std::string& url)> open_in_browser;
  std::function<void(int status)> end_process;  // does not return
};

// Carries one effect out with the services.
void carry_out(const Effect& effect, const EffectServices& services);

}  // namespace kp
