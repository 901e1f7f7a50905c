// Headless rendering: lays out and draws a widget tree on an image, for tests and screenshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/settings.hpp"
#include "shell/theme.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

// Pointer state in logical pixels; a press counts for the button under the cursor.
struct Interaction {
  std::optional<std::pair<float, float>> cursor;
  bool mouse_down = false;
  bool keyboard_used = false;  // the focus ring shows, on the first button (where the window puts it)
};

// Premultiplied 32-bit ARGB pixels in native byte order, rows top to bottom.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;
  // The pixel's colour, not premultiplied.
  Color at(int x, int y) const;
  bool write_png(const std::string& path) const;
};

// Draws `root` at width × height logical pixels (from the settings) times `scale`, on an
// opaque image cleared to the theme's window background.
Image render_to_image(const Element& root, const Theme& theme, const Settings& settings, float scale = 1.0f,
                      Interaction interaction = {});

}  // namespace kp::shell
