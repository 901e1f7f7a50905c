// The SDL window's taskbar button, where the system has one (Windows): it shows the
// application's task progress. Elsewhere there is none and nothing is shown.
#pragma once

#include <memory>

#include <SDL.h>

#include "shell/task_progress.hpp"

namespace kp::shell {

class WindowTaskbar {
 public:
  // Nothing where the system has no taskbar button for the window.
  static std::unique_ptr<WindowTaskbar> for_window(SDL_Window* window);

  virtual ~WindowTaskbar() = default;
  virtual void show(const TaskProgress& progress) = 0;
  // Every SDL_SYSWMEVENT of the window, which SDL delivers once a taskbar exists.
  virtual void system_message(const SDL_SysWMmsg& message) = 0;
};

}  // namespace kp::shell
