// Text measuring by the drawing backend (pango on Linux, DirectWrite on Windows): the default
// sans-serif face at an absolute pixel size, normal weight and width, each line 1.3 times the
// size tall. Layout measures with it; the backend's canvas draws the lines the same way.
#pragma once

#include <string_view>

#include "shell/geometry.hpp"

namespace kp::shell {

inline constexpr float line_height_factor = 1.3f;

// The box the text needs, wrapped at word boundaries to `max_width` (which may be infinite).
Size measure_text(std::string_view content, float size, float max_width);

}  // namespace kp::shell
