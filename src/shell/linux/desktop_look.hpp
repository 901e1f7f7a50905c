// What the Linux desktop asks of the window's look, as Windows' settings ask it there: high
// contrast (the settings portal's org.freedesktop.appearance "contrast", else GNOME's
// org.gnome.desktop.a11y.interface "high-contrast") drawn with the same high-contrast theme as on
// Windows, and the display scale (GDK_SCALE, else the X resource Xft.dpi).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "shell/high_contrast.hpp"

namespace kp::shell::linux_desktop {

// Windows' own high-contrast schemes, "High Contrast White" and "High Contrast Black".
SystemColors high_contrast_colors(bool dark);

// The system colours to draw with while the desktop asks for high contrast; nothing otherwise.
// Asks the session's bus (without starting anything on it) and GSettings: call it once, at start.
std::optional<SystemColors> desktop_high_contrast();

// Follows the desktop's high-contrast settings while the window is open: reads them at once
// (desktop_high_contrast), and again on the portal's SettingChanged or a change of GNOME's
// settings, handing `changed` the new answer. Watched from a thread and GLib loop of its own, on
// which `changed` is called; GSettings is first used there, so its changes arrive there.
class HighContrastWatch {
 public:
  explicit HighContrastWatch(std::function<void(std::optional<SystemColors>)> changed);
  ~HighContrastWatch();
  HighContrastWatch(const HighContrastWatch&) = delete;
  HighContrastWatch& operator=(const HighContrastWatch&) = delete;

  // The answer when the watch began.
  const std::optional<SystemColors>& initial() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Device pixels per logical pixel: GDK_SCALE's whole number when set, else Xft.dpi / 96 from the
// X resources (`resources`, as XResourceManagerString gives them), else 1; within 1 to 4.
float display_scale(const char* gdk_scale, std::string_view resources);

}  // namespace kp::shell::linux_desktop
