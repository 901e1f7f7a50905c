// Draws a laid-out widget tree on a canvas with the theme's appearances. Shared by the window
// and by headless rendering.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "shell/canvas.hpp"
#include "shell/input.hpp"
#include "shell/layout.hpp"
#include "shell/theme.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

// Clears to the window background (opaque: the window has no transparency) and draws the tree.
void paint(Canvas& canvas, const Element& root, const LayoutNode& layout, const Theme& theme, const Pointer& pointer,
           float default_text_size);

}  // namespace kp::shell
