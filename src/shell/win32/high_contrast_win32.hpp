// Whether Windows' high contrast is on, and its colours then.
#pragma once

#include <optional>

#include "shell/high_contrast.hpp"

namespace kp::shell::win32 {

// The system's colours while high contrast is on (SPI_GETHIGHCONTRAST, GetSysColor); nothing
// while it is off. Asked again on WM_SETTINGCHANGE, WM_SYSCOLORCHANGE and WM_THEMECHANGED.
std::optional<SystemColors> system_high_contrast();

}  // namespace kp::shell::win32
