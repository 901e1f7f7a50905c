// SVG documents drawn with the backend the build chose (svg_backend.hpp). Each document is read
// once and cached, keyed by where its bytes live (they live for the program's life); a document
// that cannot be read or drawn is logged once and draws nothing. A drawing over the same pixels
// as the last one copies its result.
#pragma once

#include <span>

#include <cairo.h>

#include "shell/geometry.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

// The document's own size in pixels; 0 × 0 when it cannot be parsed.
Size svg_intrinsic_size(std::span<const unsigned char> document);

// Contain: the drawing keeps its proportions, centred in `bounds`. Fill: stretched to `bounds`
// exactly, by scaling the context and rendering into the document's own viewport.
void draw_svg(cairo_t* cr, std::span<const unsigned char> document, const Rect& bounds, ContentFit fit);

}  // namespace kp::shell
