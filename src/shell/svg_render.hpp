// Draws a parsed SVG document (svg_document.hpp) with cairo, the way librsvg draws the same
// subset: pattern tiles rendered once at device resolution and repeated, images padded at their
// edges and clipped to their own area.
#pragma once

#include <expected>
#include <string>

#include <cairo.h>

#include "shell/svg_document.hpp"

namespace kp::shell::builtin_svg {

// Draws `document` into a viewport of `width` by `height` user units at the context's origin,
// its view box fitted as the root's preserveAspectRatio asks. The context's state is restored.
std::expected<void, std::string> render_document(cairo_t* cr, const Document& document, double width, double height);

}  // namespace kp::shell::builtin_svg
