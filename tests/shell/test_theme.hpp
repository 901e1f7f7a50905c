// A theme with loud, distinct colours so pixel checks can tell every part apart.
#pragma once

#include <cmath>

#include "shell/theme.hpp"

namespace kp::shell::testing {

// Supplies fixed colours, a theme built from them and a tolerant colour comparison for checks on
// drawn pixels. TestTheme's overrides read its public fields, so a test can change a look by
// assigning a field before the theme is used.
inline constexpr Color black{0, 0, 0, 1};
inline constexpr Color red{1, 0, 0, 1};
inline constexpr Color green{0, 1, 0, 1};
inline constexpr Color blue{0, 0, 1, 1};
inline constexpr Color yellow{1, 1, 0, 1};
inline constexpr Color magenta{1, 0, 1, 1};
inline constexpr Color grey{0.5f, 0.5f, 0.5f, 1};
inline constexpr Color white{1, 1, 1, 1};

struct TestTheme final : Theme {
  WindowAppearance window_look{.background = black, .text = green};
  ContainerAppearance container_look{};
  Color label = magenta;
  float progress_radius = 0;

  WindowAppearance window() const override { return window_look; }
  ContainerAppearance container() const override { return container_look; }
  // The background alone identifies the status, and the magenta label differs from all three. Only
  // Pressed sets a border.
  ButtonAppearance button(ButtonStatus status) const override {
    switch (status) {
      case ButtonStatus::Active: return {.background = red, .text_color = label};
      case ButtonStatus::Hovered: return {.background = green, .text_color = label};
      case ButtonStatus::Pressed:
        return {.background = blue, .border_width = 4, .border_color = yellow, .text_color = label};
    }
    // Reached only by a status value outside the cases above.
    return {};
  }
  ProgressBarAppearance progress_bar() const override {
    return {.track = grey, .fill = blue, .radius = progress_radius};
  }
};

// Equal within two steps of 8-bit rounding on every channel.
inline bool near(Color a, Color b) {
  // Eight-bit channels cannot hold every value: grey's 0.5 is 127.5 of 255 and lands on 127 or
  // 128.
  constexpr float tolerance = 2.0f / 255.0f;
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
         std::abs(a.a - b.a) <= tolerance;
}

}  // namespace kp::shell::testing
