// Draws a laid-out widget tree on a canvas with the theme's appearances, and finds the
// button under the pointer. Shared by the window and by headless rendering.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "shell/canvas.hpp"
#include "shell/layout.hpp"
#include "shell/theme.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

// Where a widget sits in the tree: the child index at each level below the root.
using WidgetPath = std::vector<std::size_t>;

struct Pointer {
  std::optional<std::pair<float, float>> cursor;  // logical pixels
  std::optional<WidgetPath> pressed;              // the button a still-held press began on
};

struct ButtonHit {
  WidgetPath path;
  const ButtonNode* button;
};

// The button whose bounds contain the point, if any.
std::optional<ButtonHit> button_at(const Element& root, const LayoutNode& layout, float x, float y);

// Clears to the window background (opaque: the window has no transparency) and draws the tree.
void paint(Canvas& canvas, const Element& root, const LayoutNode& layout, const Theme& theme, const Pointer& pointer,
           float default_text_size);

}  // namespace kp::shell
