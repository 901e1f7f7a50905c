/*
 * Draws the shell's canvas operations through a cairo context that the caller owns. Filled and
 * outlined rectangles share one path builder, while text and SVG are handed to helpers that get
 * the same context. Context state is kept by nested cairo_save and cairo_restore pairs, so each
 * push_clip needs its pop_clip before the canvas is destroyed. paint_pixels builds the whole chain
 * over a caller's pixel buffer and paints one widget tree into it.
 */
#include "shell/canvas_cairo.hpp"

#include <algorithm>
#include <numbers>


namespace kp::shell {

namespace {

void set_colour(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

void rounded_rectangle(cairo_t* cr, const Rect& r, float radius) {
  // Limits the radius to half the shorter side: 20 asked for on a 100 by 30 box becomes 15, so
  // opposite arcs meet without crossing.
  const double rad = std::clamp<double>(radius, 0.0, std::min(r.width, r.height) / 2.0);
  if (rad <= 0) {
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    return;
  }
  constexpr double quarter = std::numbers::pi / 2;
  // Starts without a current point, as cairo_arc would otherwise draw a line from it to the first
  // corner. The arcs run clockwise from the top right, and cairo joins them with the straight
  // sides.
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x + r.width - rad, r.y + rad, rad, -quarter, 0);
  cairo_arc(cr, r.x + r.width - rad, r.y + r.height - rad, rad, 0, quarter);
  cairo_arc(cr, r.x + rad, r.y + r.height - rad, rad, quarter, 2 * quarter);
  cairo_arc(cr, r.x + rad, r.y + rad, rad, 2 * quarter, 3 * quarter);
  cairo_close_path(cr);
}

}  // namespace

CairoCanvas::CairoCanvas(cairo_t* cr, bool antialias) : cr_(cr) {
  cairo_save(cr_);
  cairo_set_antialias(cr_, antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}

CairoCanvas::~CairoCanvas() { cairo_restore(cr_); }

void CairoCanvas::clear(Color colour) {
  cairo_save(cr_);
  // SOURCE replaces the stored pixels, alpha included, instead of blending with them; the colour's
  // own alpha is ignored.
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgb(cr_, colour.r, colour.g, colour.b);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

void CairoCanvas::fill_rounded_rect(const Rect& bounds, float radius, Color colour) {
  rounded_rectangle(cr_, bounds, radius);
  set_colour(cr_, colour);
  cairo_fill(cr_);
}

void CairoCanvas::stroke_rounded_rect(const Rect& bounds, float radius, float width, Color colour) {
  rounded_rectangle(cr_, bounds, radius);
  cairo_set_line_width(cr_, width);
  set_colour(cr_, colour);
  cairo_stroke(cr_);
}

void CairoCanvas::draw_text(std::string_view content, float size, const Rect& bounds, Color colour) {
  draw_pango_text(cr_, content, size, bounds, colour);
}

void CairoCanvas::draw_svg(std::span<const unsigned char> document, const Rect& bounds, ContentFit fit) {
  shell::draw_svg(cr_, document, bounds, fit);
}

void CairoCanvas::push_clip(const Rect& bounds) {
  cairo_save(cr_);
  cairo_rectangle(cr_, bounds.x, bounds.y, bounds.width, bounds.height);
  cairo_clip(cr_);
}

void CairoCanvas::pop_clip() { cairo_restore(cr_); }

void paint_pixels(unsigned char* pixels, int width, int height, int stride, double scale, const Element& root,
                  const LayoutNode& layout, const Theme& theme, const Pointer& pointer, float default_text_size,
                  bool antialias) {
  cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, width, height, stride);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  {
    CairoCanvas canvas(cr, antialias);
    paint(canvas, root, layout, theme, pointer, default_text_size);
  }
  cairo_destroy(cr);
  // Completes pending drawing and ends the surface's use of `pixels`, which the caller keeps
  // owning.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

}  // namespace kp::shell
