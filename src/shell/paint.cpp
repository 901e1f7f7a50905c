#include "shell/paint.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "shell/text.hpp"
#include "shell/vector_image.hpp"

namespace kp::shell {

namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

void set_colour(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// A rectangle with all four corners rounded; the radius never exceeds half a side.
void rounded_rectangle(cairo_t* cr, const Rect& r, float radius) {
  const double rad = std::clamp<double>(radius, 0.0, std::min(r.width, r.height) / 2.0);
  if (rad <= 0) {
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    return;
  }
  constexpr double quarter = std::numbers::pi / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x + r.width - rad, r.y + rad, rad, -quarter, 0);
  cairo_arc(cr, r.x + r.width - rad, r.y + r.height - rad, rad, 0, quarter);
  cairo_arc(cr, r.x + rad, r.y + r.height - rad, rad, quarter, 2 * quarter);
  cairo_arc(cr, r.x + rad, r.y + rad, rad, 2 * quarter, 3 * quarter);
  cairo_close_path(cr);
}

// A filled quad with its border drawn inside the bounds.
void quad(cairo_t* cr, const Rect& r, float radius, std::optional<Color> background, float border_width,
          Color border_color) {
  if (r.width <= 0 || r.height <= 0) return;
  if (background) {
    rounded_rectangle(cr, r, radius);
    set_colour(cr, *background);
    cairo_fill(cr);
  }
  if (border_width > 0 && border_color.a > 0) {
    const float half = border_width / 2;
    rounded_rectangle(cr, Rect{r.x + half, r.y + half, r.width - border_width, r.height - border_width},
                      std::max(radius - half, 0.0f));
    cairo_set_line_width(cr, border_width);
    set_colour(cr, border_color);
    cairo_stroke(cr);
  }
}

struct Painter {
  cairo_t* cr;
  const Theme& theme;
  const Pointer& pointer;
  float text_size;

  bool hovered(const Rect& r) const { return pointer.cursor && r.contains(pointer.cursor->first, pointer.cursor->second); }

  void draw(const Element& element, const LayoutNode& node, Color text_colour, WidgetPath& path) {
    if (!element) return;
    std::visit(overloaded{
                   [&](const ContainerNode& n) {
                     const ContainerAppearance look = theme.container();
                     quad(cr, node.bounds, look.radius, look.background, look.border_width, look.border_color);
                     child(n.child, node, 0, look.text_color.value_or(text_colour), path);
                   },
                   [&](const ColumnNode& n) {
                     for (std::size_t i = 0; i < n.children.size(); ++i) child(n.children[i], node, i, text_colour, path);
                   },
                   [&](const TextNode& n) {
                     draw_text(cr, n.content, n.size.value_or(text_size), node.bounds, text_colour);
                   },
                   [&](const ButtonNode& n) { draw_button(n, node, path); },
                   [&](const ProgressBarNode& n) { draw_progress_bar(n, node.bounds); },
                   [&](const SvgNode& n) { draw_svg(cr, n.document, node.bounds, n.fit); },
               },
               element->kind);
  }

  void child(const Element& element, const LayoutNode& parent, std::size_t index, Color text_colour, WidgetPath& path) {
    if (index >= parent.children.size()) return;
    path.push_back(index);
    draw(element, parent.children[index], text_colour, path);
    path.pop_back();
  }

  void draw_button(const ButtonNode& n, const LayoutNode& node, WidgetPath& path) {
    ButtonStatus status = ButtonStatus::Active;
    if (hovered(node.bounds)) status = pointer.pressed == path ? ButtonStatus::Pressed : ButtonStatus::Hovered;
    const ButtonAppearance look = theme.button(status);
    if (look.background || look.border_width > 0) {
      if (look.shadow_x != 0 || look.shadow_y != 0) {
        const Rect shadow{node.bounds.x + look.shadow_x, node.bounds.y + look.shadow_y, node.bounds.width,
                          node.bounds.height};
        quad(cr, shadow, look.radius, Color{0, 0, 0, 0.5f}, 0, {});
      }
      quad(cr, node.bounds, look.radius, look.background.value_or(Color{0, 0, 0, 0}), look.border_width,
           look.border_color);
    }
    child(n.label, node, 0, look.text_color, path);
  }

  void draw_progress_bar(const ProgressBarNode& n, const Rect& r) {
    const ProgressBarAppearance look = theme.progress_bar();
    quad(cr, r, look.radius, look.track, 0, {});
    float filled = 0;
    if (n.start < n.end) filled = (n.value - n.start) * r.width / (n.end - n.start);
    // A value outside the range never paints outside the bar.
    filled = std::min(filled, r.width);
    if (filled > 0) quad(cr, Rect{r.x, r.y, filled, r.height}, look.radius, look.fill, 0, {});
  }
};

// The keyboard focus: a ring around the focused button, outside its bounds so the button's own
// look stays as the theme draws it.
void draw_focus_ring(cairo_t* cr, const LayoutNode& layout, const std::optional<WidgetPath>& focused,
                     const FocusRingAppearance& ring) {
  if (!focused || ring.width <= 0 || ring.color.a <= 0) return;
  const LayoutNode* node = node_at(layout, *focused);
  if (node == nullptr) return;
  const float grow = ring.offset + ring.width;
  const Rect outer{node->bounds.x - grow, node->bounds.y - grow, node->bounds.width + 2 * grow,
                   node->bounds.height + 2 * grow};
  quad(cr, outer, ring.radius, std::nullopt, ring.width, ring.color);
}

}  // namespace

void paint(cairo_t* cr, const Element& root, const LayoutNode& layout, const Theme& theme, const Pointer& pointer,
           float default_text_size, bool antialias) {
  const WindowAppearance window = theme.window();
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgb(cr, window.background.r, window.background.g, window.background.b);
  cairo_paint(cr);
  cairo_restore(cr);

  cairo_save(cr);
  cairo_set_antialias(cr, antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  Painter painter{cr, theme, pointer, default_text_size};
  WidgetPath path;
  painter.draw(root, layout, window.text, path);
  draw_focus_ring(cr, layout, pointer.focused, theme.focus_ring());
  cairo_restore(cr);
}

void paint_pixels(unsigned char* pixels, int width, int height, int stride, double scale, const Element& root,
                  const LayoutNode& layout, const Theme& theme, const Pointer& pointer, float default_text_size,
                  bool antialias) {
  cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, width, height, stride);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  paint(cr, root, layout, theme, pointer, default_text_size, antialias);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

}  // namespace kp::shell
