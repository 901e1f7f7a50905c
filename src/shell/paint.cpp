#include "shell/paint.hpp"

#include <algorithm>

namespace kp::shell {

namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// A filled quad with its border drawn inside the bounds.
void quad(Canvas& canvas, const Rect& r, float radius, std::optional<Color> background, float border_width,
          Color border_color) {
  if (r.width <= 0 || r.height <= 0) return;
  if (background) canvas.fill_rounded_rect(r, radius, *background);
  if (border_width > 0 && border_color.a > 0) {
    const float half = border_width / 2;
    canvas.stroke_rounded_rect(Rect{r.x + half, r.y + half, r.width - border_width, r.height - border_width},
                               std::max(radius - half, 0.0f), border_width, border_color);
  }
}

struct Painter {
  Canvas& canvas;
  const Theme& theme;
  const Pointer& pointer;
  float text_size;

  bool hovered(const Rect& r) const { return pointer.cursor && r.contains(pointer.cursor->first, pointer.cursor->second); }

  void draw(const Element& element, const LayoutNode& node, Color text_colour, WidgetPath& path) {
    if (!element) return;
    std::visit(overloaded{
                   [&](const ContainerNode& n) {
                     const ContainerAppearance look = theme.container();
                     quad(canvas, node.bounds, look.radius, look.background, look.border_width, look.border_color);
                     child(n.child, node, 0, look.text_color.value_or(text_colour), path);
                   },
                   [&](const ColumnNode& n) {
                     for (std::size_t i = 0; i < n.children.size(); ++i) child(n.children[i], node, i, text_colour, path);
                   },
                   [&](const TextNode& n) {
                     canvas.draw_text(n.content, n.size.value_or(text_size), node.bounds, text_colour);
                   },
                   [&](const ButtonNode& n) { draw_button(n, node, path); },
                   [&](const ProgressBarNode& n) { draw_progress_bar(n, node.bounds); },
                   [&](const SvgNode& n) {
                     canvas.push_clip(node.bounds);
                     canvas.draw_svg(n.document, node.bounds, n.fit);
                     canvas.pop_clip();
                   },
               },
               element->kind);
  }

  void child(const Element& element, const LayoutNode& parent, std::size_t index, Color text_colour, WidgetPath& path) {
    // A container or button without a child has no layout nodes, and this test covers that case.
    if (index >= parent.children.size()) return;
    // `path` must name the widget being drawn while `draw` runs; popping restores the parent's
    // path for the next sibling.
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
        quad(canvas, shadow, look.radius, Color{0, 0, 0, 0.5f}, 0, {});
      }
      quad(canvas, node.bounds, look.radius, look.background.value_or(Color{0, 0, 0, 0}), look.border_width,
           look.border_color);
    }
    child(n.label, node, 0, look.text_color, path);
  }

  void draw_progress_bar(const ProgressBarNode& n, const Rect& r) {
    const ProgressBarAppearance look = theme.progress_bar();
    quad(canvas, r, look.radius, look.track, 0, {});
    float filled = 0;
    if (n.start < n.end) filled = (n.value - n.start) * r.width / (n.end - n.start);
    // A value outside the range never paints outside the bar.
    filled = std::min(filled, r.width);
    if (filled > 0) quad(canvas, Rect{r.x, r.y, filled, r.height}, look.radius, look.fill, 0, {});
    if (look.border_width > 0) quad(canvas, r, look.radius, std::nullopt, look.border_width, look.border_color);
  }
};

// The keyboard focus: a ring around the focused button, outside its bounds so the button's own
// look stays as the theme draws it.
void draw_focus_ring(Canvas& canvas, const LayoutNode& layout, const std::optional<WidgetPath>& focused,
                     const FocusRingAppearance& ring) {
  if (!focused || ring.width <= 0 || ring.color.a <= 0) return;
  const LayoutNode* node = node_at(layout, *focused);
  if (node == nullptr) return;
  const float grow = ring.offset + ring.width;
  const Rect outer{node->bounds.x - grow, node->bounds.y - grow, node->bounds.width + 2 * grow,
                   node->bounds.height + 2 * grow};
  quad(canvas, outer, ring.radius, std::nullopt, ring.width, ring.color);
}

}  // namespace

void paint(Canvas& canvas, const Element& root, const LayoutNode& layout, const Theme& theme, const Pointer& pointer,
           float default_text_size) {
  const WindowAppearance window = theme.window();
  canvas.clear(window.background);
  Painter painter{canvas, theme, pointer, default_text_size};
  WidgetPath path;
  painter.draw(root, layout, window.text, path);
  draw_focus_ring(canvas, layout, pointer.focused, theme.focus_ring());
}

}  // namespace kp::shell
