// The application's constant palette and the appearance of every widget drawn with it.
#pragma once

#include "shell/theme.hpp"

namespace kp {

// The four colours every appearance is drawn from.
struct Palette {
  shell::Color text;
  shell::Color background;
  shell::Color button;
  shell::Color button_hover;
};

class InstallerTheme final : public shell::Theme {
 public:
  static constexpr Palette palette{
      .text = {1.0F, 1.0F, 1.0F, 1.0F},
      .background = {17.0F / 255.0F, 17.0F / 255.0F, 17.0F / 255.0F, 230.0F / 255.0F},
      .button = {34.0F / 255.0F, 121.0F / 255.0F, 206.0F / 255.0F, 1.0F},
      .button_hover = {99.0F / 255.0F, 146.0F / 255.0F, 213.0F / 255.0F, 1.0F},
  };

  static constexpr shell::Color button_label{1.0F, 1.0F, 1.0F, 1.0F};
  static constexpr shell::Color progress_fill{101.0F / 255.0F, 153.0F / 255.0F, 1.0F, 1.0F};
  static constexpr shell::Color transparent{0.0F, 0.0F, 0.0F, 0.0F};

  shell::WindowAppearance window() const override;
  shell::ContainerAppearance container() const override;
  shell::ButtonAppearance button(shell::ButtonStatus status) const override;
  shell::ProgressBarAppearance progress_bar() const override;
  shell::FocusRingAppearance focus_ring() const override;
};

}  // namespace kp
