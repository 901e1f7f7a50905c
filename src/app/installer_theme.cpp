#include "app/installer_theme.hpp"

namespace kp {

namespace {
constexpr float button_radius = 8.0F;
}  // namespace

shell::WindowAppearance InstallerTheme::window() const { return {.background = palette.background, .text = palette.text}; }

// The screens' containers draw nothing, so the window background and text colour show through.
shell::ContainerAppearance InstallerTheme::container() const { return {}; }

shell::ButtonAppearance InstallerTheme::button(shell::ButtonStatus status) const {
  shell::ButtonAppearance look{
      .background = palette.button,
      .radius = button_radius,
      .border_width = 0.0F,
      .border_color = transparent,
      .text_color = button_label,
      .shadow_x = 0.0F,
      .shadow_y = 0.0F,
  };
  switch (status) {
    case shell::ButtonStatus::Active:
      break;
    case shell::ButtonStatus::Hovered:
      look.background = palette.button_hover;
      break;
    case shell::ButtonStatus::Pressed:
      look.background = palette.button_hover;
      look.border_width = 1.0F;
      break;
  }
  return look;
}

// In the text colour, 2 units outside the button, its corners following the button's.
shell::FocusRingAppearance InstallerTheme::focus_ring() const {
  return {.color = palette.text, .width = 2.0F, .offset = 2.0F, .radius = button_radius + 2.0F + 2.0F};
}

shell::ProgressBarAppearance InstallerTheme::progress_bar() const {
  return {.track = palette.background, .fill = progress_fill, .radius = 12.5F};
}

}  // namespace kp
