// SVG documents drawn with the backend the build chose (svg_backend.hpp); the cairo drawing
// itself is declared with the cairo canvas. Each document is
// rendered once per device size into an image, keyed by where its bytes live (they live for the
// program's life), and painted from that image; its parsed form is dropped after rendering. A
// document that cannot be read or drawn is logged once and draws nothing.
#pragma once

#include <span>

#include "shell/geometry.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

// The document's own size in pixels; 0 × 0 when it cannot be parsed.
Size svg_intrinsic_size(std::span<const unsigned char> document);

}  // namespace kp::shell
