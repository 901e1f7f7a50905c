// The window's accessibility tree served to screen readers through MSAA: the window answers
// WM_GETOBJECT for its client area with an IAccessible of its own over the latest snapshot of
// the tree (the children are simple elements, ids 1 to n), and tells listeners about changes
// with WinEvents. UI Automation clients reach it through the system's MSAA bridge.
#pragma once

#include "platform/win32_support.hpp"  // <windows.h>, lean

#include <any>
#include <functional>
#include <memory>
#include <optional>

#include "shell/accessibility.hpp"

namespace kp::shell::win32 {

class AccessibleObject;

class AccessibleWindow final : public AccessibilitySink {
 public:
  // On the window's thread, once the window exists. `act` posts a button's message into the
  // shell's queue, as a click does; it is called on the window's thread.
  AccessibleWindow(HWND window, std::function<void(std::any)> act);
  ~AccessibleWindow() override;
  AccessibleWindow(const AccessibleWindow&) = delete;
  AccessibleWindow& operator=(const AccessibleWindow&) = delete;

  // WM_GETOBJECT: what to return, or nothing for DefWindowProc to answer (other objects).
  std::optional<LRESULT> get_object(WPARAM wparam, LPARAM lparam);

  // A new snapshot, and the WinEvents for what changed.
  void update(const AccessibilityUpdate& update) override;

  // The window gained or lost the keyboard focus (WM_SETFOCUS, WM_KILLFOCUS).
  void focus_changed(bool focused);

 private:
  HWND window_;
  platform::win32::ComScope com_;
  AccessibleObject* object_;  // one reference, the window's
};

}  // namespace kp::shell::win32
