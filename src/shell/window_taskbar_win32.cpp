// The SDL window's taskbar button on Windows: the window's handle from SDL, its messages from
// SDL's system events.
#include <SDL_syswm.h>

#include "shell/taskbar_win32.hpp"
#include "shell/window_taskbar.hpp"

namespace kp::shell {

namespace {

class SdlTaskbar final : public WindowTaskbar {
 public:
  explicit SdlTaskbar(HWND window) : taskbar_(window) {}
  void show(const TaskProgress& progress) override { taskbar_.show(progress); }
  void system_message(const SDL_SysWMmsg& message) override {
    if (message.subsystem == SDL_SYSWM_WINDOWS) taskbar_.handle_message(message.msg.win.msg);
  }

 private:
  win32::Taskbar taskbar_;
};

}  // namespace

std::unique_ptr<WindowTaskbar> WindowTaskbar::for_window(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_WINDOWS) return nullptr;
  return std::make_unique<SdlTaskbar>(info.info.win.window);
}

}  // namespace kp::shell
