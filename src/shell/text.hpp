// Text measuring and drawing with pango: the default sans-serif face at an absolute pixel
// size, normal weight and width, each line 1.3 times the size tall.
#pragma once

#include <string_view>

#include <cairo.h>

#include "shell/geometry.hpp"
#include "shell/theme.hpp"

namespace kp::shell {

inline constexpr float line_height_factor = 1.3f;

// The box the text needs, wrapped at word boundaries to `max_width` (which may be infinite).
Size measure_text(std::string_view content, float size, float max_width);

// Draws the text from the top-left of `bounds`, wrapped as measure_text wrapped it.
void draw_text(cairo_t* cr, std::string_view content, float size, const Rect& bounds, Color color);

}  // namespace kp::shell
