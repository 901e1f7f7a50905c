// What the Linux desktop asks of the window's look, as Windows' settings ask it there: high
// contrast (the settings portal's org.freedesktop.appearance "contrast", else GNOME's
// org.gnome.desktop.a11y.interface "high-contrast") drawn with the same high-contrast theme as on
// Windows, and the display scale (GDK_SCALE, else the X resource Xft.dpi).
#pragma once

#include <optional>
#include <string_view>

#include "shell/high_contrast.hpp"

namespace kp::shell::sdl {

// Windows' own high-contrast schemes, "High Contrast White" and "High Contrast Black".
SystemColors high_contrast_colors(bool dark);

// The system colours to draw with while the desktop asks for high contrast; nothing otherwise.
// Asks the session's bus (without starting anything on it) and GSettings: call it once, at start.
std::optional<SystemColors> desktop_high_contrast();

// Device pixels per logical pixel: GDK_SCALE's whole number when set, else Xft.dpi / 96 from the
// X resources (`resources`, as XResourceManagerString gives them), else 1; within 1 to 4.
float display_scale(const char* gdk_scale, std::string_view resources);

}  // namespace kp::shell::sdl
