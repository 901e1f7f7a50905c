/*
 * Replays a scene onto caller-owned pixels through cairo. draw_scene() wraps the pixels in a
 * surface, scales the context once by the scene's scale, and lets replay() call a canvas whose
 * methods then work in the scene's own units. The canvas keeps nothing but the context, so clips
 * live on cairo's save stack and their pushes and pops must pair up. Text and SVG go on to the
 * functions the header declares.
 */
#include "shell/linux/canvas_cairo.hpp"

#include <algorithm>
#include <numbers>

namespace kp::shell {

namespace {

void set_colour(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

void rounded_rectangle(cairo_t* cr, const Rect& r, float radius) {
  // Half the shorter side is the most a corner can take: radius 50 on a 100 by 20 box becomes 10,
  // which gives a pill shape.
  const double rad = std::clamp<double>(radius, 0.0, std::min(r.width, r.height) / 2.0);
  if (rad <= 0) {
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    return;
  }
  constexpr double quarter = std::numbers::pi / 2;
  // Without a new sub-path, cairo would join any current point to the first arc with a line. The
  // arcs run clockwise from the top right, and cairo adds the straight sides between them.
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x + r.width - rad, r.y + rad, rad, -quarter, 0);
  cairo_arc(cr, r.x + r.width - rad, r.y + r.height - rad, rad, 0, quarter);
  cairo_arc(cr, r.x + rad, r.y + r.height - rad, rad, quarter, 2 * quarter);
  cairo_arc(cr, r.x + rad, r.y + rad, rad, 2 * quarter, 3 * quarter);
  cairo_close_path(cr);
}

// The canvas on a cairo context, in its current user space.
class CairoCanvas final : public Canvas {
 public:
  // Saved here and restored in the destructor, so the context must outlive the canvas.
  explicit CairoCanvas(cairo_t* cr) : cr_(cr) { cairo_save(cr_); }
  ~CairoCanvas() override { cairo_restore(cr_); }
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

  void clear(Color colour) override {
    cairo_save(cr_);
    // SOURCE replaces the pixels instead of blending over them. The colour's alpha is ignored, so
    // the cleared area ends up opaque.
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(cr_, colour.r, colour.g, colour.b);
    cairo_paint(cr_);
    cairo_restore(cr_);
  }

  void fill_rounded_rect(const Rect& bounds, float radius, Color colour) override {
    rounded_rectangle(cr_, bounds, radius);
    set_colour(cr_, colour);
    cairo_fill(cr_);
  }

  void stroke_rounded_rect(const Rect& bounds, float radius, float width, Color colour) override {
    rounded_rectangle(cr_, bounds, radius);
    cairo_set_line_width(cr_, width);
    set_colour(cr_, colour);
    cairo_stroke(cr_);
  }

  void draw_text(std::string_view content, float size, const Rect& bounds, Color colour) override {
    draw_pango_text(cr_, content, size, bounds, colour);
  }

  void draw_svg(std::span<const unsigned char> document, const Rect& bounds, ContentFit fit) override {
    shell::draw_svg(cr_, document, bounds, fit);
  }

  // Clips nest by intersection, since cairo_clip only ever narrows the region. The save taken here
  // is the one pop_clip() restores.
  void push_clip(const Rect& bounds) override {
    cairo_save(cr_);
    cairo_rectangle(cr_, bounds.x, bounds.y, bounds.width, bounds.height);
    cairo_clip(cr_);
  }

  void pop_clip() override { cairo_restore(cr_); }

 private:
  cairo_t* cr_;
};

}  // namespace

void draw_scene(unsigned char* pixels, int width, int height, int stride, const Scene& scene) {
  cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, width, height, stride);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scene.scale(), scene.scale());
  {
    // The scope ends the canvas, and with it its cairo_restore, before the context is destroyed.
    CairoCanvas canvas(cr);
    replay(scene, canvas);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

}  // namespace kp::shell
