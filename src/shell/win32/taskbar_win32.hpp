// A window's taskbar button as a progress display (ITaskbarList3), for any Win32 window: give it
// the window, every message the window receives, and the progress to show.
#pragma once

#include <windows.h>

#include "shell/task_progress.hpp"

struct ITaskbarList3;

namespace kp::shell::win32 {

class Taskbar {
 public:
  // On the window's own thread, once the window exists.
  explicit Taskbar(HWND window);
  ~Taskbar();
  Taskbar(const Taskbar&) = delete;
  Taskbar& operator=(const Taskbar&) = delete;

  // Shows `progress` now, and again whenever the taskbar makes the button anew.
  void show(const TaskProgress& progress);

  // Every message of the window. The taskbar announces the window's button (at start, and again
  // after Explorer restarts) with a message of its own; calls before it are lost.
  void handle_message(UINT message);

 private:
  void connect();
  void apply();

  HWND window_;
  UINT button_created_;
  bool com_initialised_ = false;
  ITaskbarList3* list_ = nullptr;
  bool unavailable_ = false;  // said once in the log; no further attempts
  TaskProgress wanted_{};
};

}  // namespace kp::shell::win32
