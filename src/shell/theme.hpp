// Colours, the appearance records a widget asks for, and the theme hooks an application gives.
#pragma once

#include <optional>

namespace kp::shell {

// Red, green, blue and alpha from 0 to 1, not premultiplied.
struct Color {
  float r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Color&) const = default;
};

enum class ButtonStatus { Active, Hovered, Pressed };

struct WindowAppearance {
  Color background{};
  Color text{};
};

struct ContainerAppearance {
  std::optional<Color> background{};
  float radius = 0;
  float border_width = 0;
  Color border_color{0, 0, 0, 0};
  std::optional<Color> text_color{};  // nullopt: children take the colour from above
};

struct ButtonAppearance {
  std::optional<Color> background{};
  float radius = 0;
  float border_width = 0;
  Color border_color{0, 0, 0, 0};
  Color text_color{0, 0, 0, 1};  // the label's colour
  float shadow_x = 0, shadow_y = 0;
};

// The ring around the button with the keyboard focus: a stroke `width` wide, `offset` outside
// the button's bounds, with corners rounded to `radius`.
struct FocusRingAppearance {
  Color color{};
  float width = 2;
  float offset = 2;
  float radius = 0;
};

struct ProgressBarAppearance {
  Color track{};
  Color fill{};
  float radius = 0;
  float border_width = 0;  // around the track, drawn over the fill
  Color border_color{0, 0, 0, 0};
};

// The application's theme hooks; asked on the GUI thread whenever the window is drawn.
class Theme {
 public:
  virtual ~Theme() = default;
  virtual WindowAppearance window() const = 0;
  virtual ContainerAppearance container() const = 0;
  virtual ButtonAppearance button(ButtonStatus status) const = 0;
  virtual ProgressBarAppearance progress_bar() const = 0;
  // Unless a theme says otherwise, a ring in the window's text colour, which contrasts with the
  // background by design.
  virtual FocusRingAppearance focus_ring() const { return {.color = window().text}; }
};

}  // namespace kp::shell
