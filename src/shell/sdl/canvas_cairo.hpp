// The shell's canvas on cairo: painting a widget tree onto plain pixels, and the text and SVG
// drawing it is made of.
#pragma once

#include <span>
#include <string_view>

#include <cairo.h>

#include "shell/canvas.hpp"
#include "shell/paint.hpp"

namespace kp::shell {

// Text laid out with pango on a cairo context (text_pango.cpp), as the canvas's draw_text().
void draw_pango_text(cairo_t* cr, std::string_view content, float size, const Rect& bounds, Color color);

// An SVG document on a cairo context (vector_image_cairo.cpp), as the canvas's draw_svg().
// Contain: the drawing keeps its proportions, centred in `bounds`. Fill: stretched to `bounds`
// exactly, by scaling the context and rendering into the document's own viewport.
void draw_svg(cairo_t* cr, std::span<const unsigned char> document, const Rect& bounds, ContentFit fit);

// paint() onto 32-bit premultiplied ARGB pixels in native byte order (cairo's ARGB32), `width` by
// `height` device pixels with `stride` bytes a row, at `scale` device pixels per logical pixel;
// `antialias` false draws hard edges (tests). The window and headless rendering both draw
// through it, so tests see what the window shows.
void paint_pixels(unsigned char* pixels, int width, int height, int stride, double scale, const Element& root,
                  const LayoutNode& layout, const Theme& theme, const Pointer& pointer, float default_text_size,
                  bool antialias);

}  // namespace kp::shell
