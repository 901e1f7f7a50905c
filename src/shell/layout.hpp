// Turns a widget tree into rectangles: fill / shrink / fixed sizes, padding, spacing and
// alignment. A Fill child in a shrinking column takes the cross width its parent offers.
#pragma once

#include <vector>

#include "shell/widgets.hpp"

namespace kp::shell {

struct Size {
  float width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  float x = 0, y = 0, width = 0, height = 0;
  bool contains(float px, float py) const { return px >= x && px < x + width && py >= y && py < y + height; }
  bool operator==(const Rect&) const = default;
};

// One laid-out widget in window coordinates; `children` follow the node's children in order.
struct LayoutNode {
  Rect bounds;
  std::vector<LayoutNode> children{};
};

// Lays the tree out in a viewport of `viewport` logical pixels; the root sits at (0, 0).
LayoutNode layout(const Element& root, Size viewport, float default_text_size);

}  // namespace kp::shell
