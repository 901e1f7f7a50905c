/*
 * Reads the high contrast flag from Windows and, only when it is set, collects the system colours
 * into one value; nothing is cached, so each call gives the current state.
 */
#include "shell/win32/high_contrast_win32.hpp"

#include "platform/win32_support.hpp"  // <windows.h>, lean

namespace kp::shell::win32 {

std::optional<SystemColors> system_high_contrast() {
  HIGHCONTRASTW contrast{};
  // Windows requires the structure's size to be filled in before the call.
  contrast.cbSize = sizeof contrast;
  // A failed query counts as high contrast being off.
  if (!::SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof contrast, &contrast, 0) ||
      (contrast.dwFlags & HCF_HIGHCONTRASTON) == 0) {
    return std::nullopt;
  }
  const auto color = [](int index) { return from_colorref(::GetSysColor(index)); };
  return SystemColors{
      .window = color(COLOR_WINDOW),
      .window_text = color(COLOR_WINDOWTEXT),
      .button_face = color(COLOR_BTNFACE),
      .button_text = color(COLOR_BTNTEXT),
      .highlight = color(COLOR_HIGHLIGHT),
      .highlight_text = color(COLOR_HIGHLIGHTTEXT),
      .hot_light = color(COLOR_HOTLIGHT),
  };
}

}  // namespace kp::shell::win32
