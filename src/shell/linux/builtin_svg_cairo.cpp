#include "shell/linux/builtin_svg_cairo.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>

namespace kp::builtin_svg {

namespace {

// Bitmap's byte order is cairo's ARGB32 only on little-endian machines.
static_assert(std::endian::native == std::endian::little);

cairo_matrix_t to_cairo(const Matrix& m) { return {m.a, m.b, m.c, m.d, m.e, m.f}; }
Matrix from_cairo(const cairo_matrix_t& m) { return {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0}; }

// Applies `m` to the context unless it, or the context's matrix with it, is singular: then
// the caller draws nothing (a singular matrix would put the caller's context into an error
// state for good).
bool transform(cairo_t* cr, const Matrix& m) {
  cairo_matrix_t ctm;
  cairo_get_matrix(cr, &ctm);
  if (!invertible(m) || !invertible(multiply(from_cairo(ctm), m))) return false;
  const cairo_matrix_t step = to_cairo(m);
  cairo_transform(cr, &step);
  return true;
}

template <auto release>
struct Releaser {
  template <class T>
  void operator()(T* handle) const { release(handle); }
};
using SurfaceHandle = std::unique_ptr<cairo_surface_t, Releaser<&cairo_surface_destroy>>;
using ContextHandle = std::unique_ptr<cairo_t, Releaser<&cairo_destroy>>;
using PatternHandle = std::unique_ptr<cairo_pattern_t, Releaser<&cairo_pattern_destroy>>;

void append_path(cairo_t* cr, const PathData& path) {
  cairo_new_path(cr);
  for (const PathSegment& segment : path) {
    const auto& p = segment.points;
    switch (segment.kind) {
      case PathSegment::Kind::Move: cairo_move_to(cr, p[0].x, p[0].y); break;
      case PathSegment::Kind::Line: cairo_line_to(cr, p[0].x, p[0].y); break;
      case PathSegment::Kind::Cubic: cairo_curve_to(cr, p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y); break;
      case PathSegment::Kind::Close: cairo_close_path(cr); break;
    }
  }
}

class Painter {
 public:
  explicit Painter(const Document& document) : document_(document) {}

  void draw_items(cairo_t* cr, const std::vector<Item>& items) {
    for (const Item& item : items) {
      std::visit([&](const auto& element) { draw(cr, element); }, item);
    }
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  void draw(cairo_t* cr, const Shape& shape) {
    if (shape.path.empty() || std::holds_alternative<NoPaint>(shape.fill)) return;
    cairo_save(cr);
    if (!transform(cr, shape.transform)) {
      cairo_restore(cr);
      return;
    }
    // The element's opacity applies to what it draws as a whole, in a layer of its own.
    const bool layered = shape.opacity < 1;
    if (layered) cairo_push_group(cr);
    append_path(cr, shape.path);
    cairo_set_fill_rule(cr, shape.fill_rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    if (const auto* color = std::get_if<Rgb>(&shape.fill)) {
      cairo_set_source_rgba(cr, color->r, color->g, color->b, shape.fill_opacity);
      cairo_fill(cr);
    } else if (set_pattern(cr, document_.patterns.at(std::get<PatternPaint>(shape.fill).pattern))) {
      if (shape.fill_opacity >= 1) {
        cairo_fill(cr);
      } else {
        cairo_save(cr);
        cairo_clip(cr);
        cairo_paint_with_alpha(cr, shape.fill_opacity);
        cairo_restore(cr);
      }
    }
    cairo_new_path(cr);
    if (layered) {
      cairo_pop_group_to_source(cr);
      cairo_paint_with_alpha(cr, shape.opacity);
    }
    cairo_restore(cr);
  }

  // The image's pixels fitted into its place as preserveAspectRatio asks; pixels past the
  // image's edge repeat its border, so scaling blends nothing transparent into the edges.
  void draw(cairo_t* cr, const Picture& picture) {
    const Box& place = picture.place;
    if (place.width <= 0 || place.height <= 0 || !picture.pixels) return;
    const Bitmap& bitmap = *picture.pixels;
    const int width = bitmap.width, height = bitmap.height;
    // cairo only reads the pixels; the surface lives no longer than this drawing.
    const SurfaceHandle pixels(cairo_image_surface_create_for_data(const_cast<unsigned char*>(bitmap.bgra.data()),
                                                                   bitmap.opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32,
                                                                   width, height, width * 4));
    if (cairo_surface_status(pixels.get()) != CAIRO_STATUS_SUCCESS) {
      error_ = std::string("a picture could not be drawn: ") + cairo_status_to_string(cairo_surface_status(pixels.get()));
      return;
    }
    cairo_save(cr);
    if (!transform(cr, picture.transform)) {
      cairo_restore(cr);
      return;
    }
    if (picture.aspect.slice && picture.aspect.x != AspectRatio::Align::None) {
      cairo_rectangle(cr, place.x, place.y, place.width, place.height);
      cairo_clip(cr);
    }
    if (!transform(cr, view_box_transform({0, 0, static_cast<double>(width), static_cast<double>(height)}, picture.aspect, place))) {
      cairo_restore(cr);
      return;
    }
    const PatternHandle source(cairo_pattern_create_for_surface(pixels.get()));
    cairo_pattern_set_extend(source.get(), CAIRO_EXTEND_PAD);
    cairo_set_source(cr, source.get());
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_clip(cr);
    if (picture.opacity >= 1) {
      cairo_paint(cr);
    } else {
      cairo_paint_with_alpha(cr, picture.opacity);
    }
    cairo_restore(cr);
  }

  // Makes the pattern the source for filling the current path. The tile is drawn once into a
  // surface at the device's resolution (whole pixels, then stretched to the exact tile) and
  // repeated. False when the pattern draws nothing (an empty tile or bounding box).
  bool set_pattern(cairo_t* cr, const Pattern& pattern) {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    cairo_path_extents(cr, &x0, &y0, &x1, &y1);
    const Box box{x0, y0, x1 - x0, y1 - y0};
    cairo_matrix_t ctm;
    cairo_get_matrix(cr, &ctm);
    const auto placed = pattern_tile(pattern, box, from_cairo(ctm));
    if (!placed) return false;

    const SurfaceHandle surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, placed->pixels_wide, placed->pixels_high));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
      error_ = std::string("a pattern tile could not be allocated: ") + cairo_status_to_string(cairo_surface_status(surface.get()));
      return false;
    }
    {
      const ContextHandle tile_cr(cairo_create(surface.get()));
      if (!transform(tile_cr.get(), multiply(scaling(placed->kx, placed->ky), placed->content))) return false;
      draw_items(tile_cr.get(), pattern.content);
      if (cairo_status(tile_cr.get()) != CAIRO_STATUS_SUCCESS) {
        error_ = std::string("a pattern tile could not be drawn: ") + cairo_status_to_string(cairo_status(tile_cr.get()));
        return false;
      }
    }
    const PatternHandle source(cairo_pattern_create_for_surface(surface.get()));
    cairo_matrix_t user_to_pixels = to_cairo(multiply(placed->tile_to_user, scaling(1 / placed->kx, 1 / placed->ky)));
    if (cairo_matrix_invert(&user_to_pixels) != CAIRO_STATUS_SUCCESS) return false;
    cairo_pattern_set_matrix(source.get(), &user_to_pixels);
    cairo_pattern_set_extend(source.get(), CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(source.get(), CAIRO_FILTER_BEST);
    cairo_set_source(cr, source.get());
    return true;
  }

  const Document& document_;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<void, std::string> render_document(cairo_t* cr, const Document& document, double width, double height) {
  if (!(width > 0 && height > 0)) return {};
  cairo_save(cr);
  if (document.view_box && !transform(cr, view_box_transform(*document.view_box, document.aspect, {0, 0, width, height}))) {
    cairo_restore(cr);
    return {};
  }
  const bool layered = document.opacity < 1;
  if (layered) cairo_push_group(cr);
  Painter painter(document);
  painter.draw_items(cr, document.items);
  if (layered) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, document.opacity);
  }
  cairo_restore(cr);
  if (painter.error()) return std::unexpected(*painter.error());
  if (const cairo_status_t status = cairo_status(cr); status != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(std::string("cairo: ") + cairo_status_to_string(status));
  }
  return {};
}

}  // namespace kp::builtin_svg
