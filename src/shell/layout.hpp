// Turns a widget tree into rectangles: fill / shrink / fixed sizes, padding, spacing and
// alignment. A Fill child in a shrinking column takes the cross width its parent offers.
#pragma once

#include <vector>

#include "shell/geometry.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

// One laid-out widget in window coordinates; `children` follow the node's children in order.
struct LayoutNode {
  Rect bounds;
  std::vector<LayoutNode> children{};
};

// Lays the tree out in a viewport of `viewport` logical pixels; the root sits at (0, 0).
LayoutNode layout(const Element& root, Size viewport, float default_text_size);

}  // namespace kp::shell
