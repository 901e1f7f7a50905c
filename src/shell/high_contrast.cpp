/*
 * Each appearance that has shapes to keep starts as the base theme's answer, and its colours are
 * then overwritten with the system's. The base is held by reference, so it must outlive this
 * theme, and it is asked again on every call.
 */
#include "shell/high_contrast.hpp"

namespace kp::shell {

Color from_colorref(std::uint32_t colorref) {
  // Red sits in the lowest byte: 0x00FF8000 gives red 0, green 128/255 (about 0.5) and blue 1.
  const auto channel = [colorref](int shift) { return static_cast<float>((colorref >> shift) & 0xFFU) / 255.0F; };
  return {channel(0), channel(8), channel(16), 1.0F};
}

WindowAppearance HighContrastTheme::window() const { return {.background = colors_.window, .text = colors_.window_text}; }

// A container with a background of its own would hide the window's; its text takes the system's.
ContainerAppearance HighContrastTheme::container() const {
  ContainerAppearance look = base_.container();
  // Only a background that is already set is replaced; a container without one stays see-through.
  if (look.background) look.background = colors_.window;
  if (look.border_width > 0) look.border_color = colors_.window_text;
  if (look.text_color) look.text_color = colors_.window_text;
  return look;
}

ButtonAppearance HighContrastTheme::button(ButtonStatus status) const {
  ButtonAppearance look = base_.button(status);
  look.shadow_x = look.shadow_y = 0;
  look.border_width = border_width;
  // Every status other than Active shares the highlight colours, so those states look alike apart
  // from what the base varies.
  if (status == ButtonStatus::Active) {
    look.background = colors_.button_face;
    look.text_color = colors_.button_text;
    look.border_color = colors_.button_text;
  } else {
    look.background = colors_.highlight;
    look.text_color = colors_.highlight_text;
    look.border_color = colors_.hot_light;
  }
  return look;
}

ProgressBarAppearance HighContrastTheme::progress_bar() const {
  ProgressBarAppearance look = base_.progress_bar();
  look.track = colors_.window;
  look.fill = colors_.highlight;
  look.border_width = border_width;
  look.border_color = colors_.window_text;
  return look;
}

FocusRingAppearance HighContrastTheme::focus_ring() const {
  FocusRingAppearance ring = base_.focus_ring();
  ring.color = colors_.window_text;
  return ring;
}

}  // namespace kp::shell
