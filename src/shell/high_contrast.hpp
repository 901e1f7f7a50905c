// High contrast: while the system asks for it, the window draws with the system's own colours
// instead of the application's palette, and the button and the bar's track get a border, so
// every part stands out whatever the user's colour scheme. The shapes (corner radii, the focus
// ring's place) stay the application's; pictures are drawn as they are.
#pragma once

#include <cstdint>

#include "shell/theme.hpp"

namespace kp::shell {

// The system's colours that a high-contrast scheme sets.
struct SystemColors {
  Color window;          // backgrounds
  Color window_text;     // text on them, borders
  Color button_face;     // a button at rest
  Color button_text;     // its label
  Color highlight;       // a button under the pointer or pressed, the bar's fill
  Color highlight_text;  // the label then
  Color hot_light;       // the border of a button under the pointer
  bool operator==(const SystemColors&) const = default;
};

// A colour as Windows packs it in a COLORREF: 0x00BBGGRR.
Color from_colorref(std::uint32_t colorref);

// The application's theme with the system's colours.
class HighContrastTheme final : public Theme {
 public:
  static constexpr float border_width = 2.0F;

  HighContrastTheme(const Theme& base, SystemColors colors) : base_(base), colors_(colors) {}

  WindowAppearance window() const override;
  ContainerAppearance container() const override;
  ButtonAppearance button(ButtonStatus status) const override;
  ProgressBarAppearance progress_bar() const override;
  FocusRingAppearance focus_ring() const override;

  const SystemColors& colors() const { return colors_; }

 private:
  const Theme& base_;
  SystemColors colors_;
};

}  // namespace kp::shell
