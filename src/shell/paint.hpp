// Draws a laid-out widget tree on a cairo context with the theme's appearances. Shared by the
// window and by headless rendering.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <cairo.h>

#include "shell/input.hpp"
#include "shell/layout.hpp"
#include "shell/theme.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

// Clears to the window background (opaque: the window has no transparency) and draws the tree.
void paint(cairo_t* cr, const Element& root, const LayoutNode& layout, const Theme& theme, const Pointer& pointer,
           float default_text_size, bool antialias);

// paint() onto 32-bit premultiplied ARGB pixels in native byte order (cairo's ARGB32), `width` by
// `height` device pixels with `stride` bytes a row, at `scale` device pixels per logical pixel.
// The window and headless rendering both draw through it, so tests see what the window shows.
void paint_pixels(unsigned char* pixels, int width, int height, int stride, double scale, const Element& root,
                  const LayoutNode& layout, const Theme& theme, const Pointer& pointer, float default_text_size,
                  bool antialias);

}  // namespace kp::shell
