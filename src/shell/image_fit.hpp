// Where a document of its own size lands in a box, as both canvases fit it: Contain keeps its
// proportions, centred; Fill stretches it to the box exactly (librsvg keeps the aspect ratio
// inside a viewport, so stretching is a scale outside it, and the document is rendered into a
// viewport of its own size).
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>

#include "shell/geometry.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

struct SvgPlacement {
  double x = 0, y = 0;              // the document's origin
  double scale_x = 1, scale_y = 1;  // its user units to the box's
};

// nullopt when nothing would show (an empty box or document) or the scale is not finite, which
// would leave a drawing context singular.
inline std::optional<SvgPlacement> place_svg(Size size, const Rect& bounds, ContentFit fit) {
  if (bounds.width <= 0 || bounds.height <= 0 || size.width <= 0 || size.height <= 0) return std::nullopt;
  SvgPlacement p{bounds.x, bounds.y, static_cast<double>(bounds.width) / size.width,
                 static_cast<double>(bounds.height) / size.height};
  if (fit == ContentFit::Contain) {
    p.scale_x = p.scale_y = std::min(p.scale_x, p.scale_y);
    p.x += (bounds.width - size.width * p.scale_x) / 2;
    p.y += (bounds.height - size.height * p.scale_y) / 2;
  }
  if (!(std::isfinite(p.scale_x) && std::isfinite(p.scale_y) && p.scale_x > 0 && p.scale_y > 0)) return std::nullopt;
  return p;
}

}  // namespace kp::shell
