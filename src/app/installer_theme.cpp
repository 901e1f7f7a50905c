#include "app/installer_theme.hpp"

namespace kp {

shell::WindowAppearance InstallerTheme::window() const { return {.background = palette.background, .text = palette.text}; }

// The screens' containers draw nothing, so the window background and text colour show through.
shell::ContainerAppearance InstallerTheme::container() const { return {}; }

shell::ButtonAppearance InstallerTheme::button(shell::ButtonStatus status) const {
  shell::ButtonAppearance look{
      .background = palette.button,
      .radius = 8.0F,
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

shell::ProgressBarAppearance InstallerTheme::progress_bar() const {
  return {.track = palette.background, .fill = progress_fill, .radius = 12.5F};
}

}  // namespace kp
