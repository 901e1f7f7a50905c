// The shell's canvas on cairo: replaying a scene onto plain pixels, and the text and SVG
// drawing it is made of.
#pragma once

#include <span>
#include <string_view>

#include <cairo.h>

#include "shell/canvas.hpp"
#include "shell/scene.hpp"

namespace kp::shell {

// Text laid out with pango on a cairo context (text_pango.cpp), as the canvas's draw_text().
void draw_pango_text(cairo_t* cr, std::string_view content, float size, const Rect& bounds, Color color);

// An SVG document on a cairo context (vector_image_cairo.cpp), as the canvas's draw_svg().
// Contain: the drawing keeps its proportions, centred in `bounds`. Fill: stretched to `bounds`
// exactly, by scaling the context and rendering into the document's own viewport.
void draw_svg(cairo_t* cr, std::span<const unsigned char> document, const Rect& bounds, ContentFit fit);

// The scene replayed onto 32-bit premultiplied ARGB pixels in native byte order (cairo's ARGB32),
// `width` by `height` device pixels with `stride` bytes a row, at the scene's scale. The window
// and headless rendering both draw through it, so tests see what the window shows.
void draw_scene(unsigned char* pixels, int width, int height, int stride, const Scene& scene);

}  // namespace kp::shell
