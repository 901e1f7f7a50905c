// The built-in SVG reader's cairo half: its embedded PNG pictures decoded with cairo's reader
// (png_cairo.cpp), and a parsed document (svg/svg_document.hpp) drawn with cairo the way librsvg
// draws the same subset: pattern tiles rendered once at device resolution and repeated, images
// padded at their edges and clipped to their own area.
#pragma once

#include <expected>
#include <span>
#include <string>

#include <cairo.h>

#include "svg/svg_document.hpp"

namespace kp::builtin_svg {

// A whole PNG file decoded by cairo (libpng underneath): the reader's PngDecoder on Linux.
std::expected<Bitmap, std::string> decode_png_cairo(std::span<const unsigned char> png);

// Draws `document` into a viewport of `width` by `height` user units at the context's origin,
// its view box fitted as the root's preserveAspectRatio asks. The context's state is restored.
std::expected<void, std::string> render_document(cairo_t* cr, const Document& document, double width, double height);

}  // namespace kp::builtin_svg
