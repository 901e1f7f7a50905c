// Systems whose windows have no taskbar progress.
#include "shell/window_taskbar.hpp"

namespace kp::shell {

std::unique_ptr<WindowTaskbar> WindowTaskbar::for_window(SDL_Window*) { return nullptr; }

}  // namespace kp::shell
