// What the shell draws with, whatever the system draws with underneath: cairo and pango on
// Linux, Direct2D, DirectWrite and WIC on Windows. Coordinates are logical pixels; each
// backend maps them to device pixels at the window's scale. Text is measured by the same
// backend that draws it (text.hpp), so layout and drawing agree.
#pragma once

#include <span>
#include <string_view>

#include "shell/geometry.hpp"
#include "shell/theme.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

class Canvas {
 public:
  virtual ~Canvas() = default;
  // Covers everything, opaque: the window has no transparency.
  virtual void clear(Color colour) = 0;
  // A rectangle with all four corners rounded by `radius` (never more than half a side).
  virtual void fill_rounded_rect(const Rect& bounds, float radius, Color colour) = 0;
  // The outline of such a rectangle, a line of `width` centred on it.
  virtual void stroke_rounded_rect(const Rect& bounds, float radius, float width, Color colour) = 0;
  // Lines wrapped as measure_text() wraps them at `bounds.width`, from the top-left of `bounds`.
  virtual void draw_text(std::string_view content, float size, const Rect& bounds, Color colour) = 0;
  // An SVG document fitted into `bounds`; one the backend cannot draw leaves nothing.
  virtual void draw_svg(std::span<const unsigned char> document, const Rect& bounds, ContentFit fit) = 0;
  // Drawing is limited to `bounds` until the matching pop_clip().
  virtual void push_clip(const Rect& bounds) = 0;
  virtual void pop_clip() = 0;
};

}  // namespace kp::shell
