/*
 * Turns an Effect into service calls: the product launches before the process ends, and NoEffect
 * calls nothing.
 */
#include "app/effects.hpp"

namespace kp {

void carry_out(const Effect& effect, const EffectServices& services) {
  if (const auto* open = std::get_if<OpenAddress>(&effect)) {
    services.open_in_browser(open->url);
  } else if (std::holds_alternative<LaunchProductAndEnd>(effect)) {
    services.launch_product();
    services.end_process(0);
  }
}

}  // namespace kp
