/*
 * Sizes a widget tree in one recursive descent, then positions it. Limits pass down through `lay`,
 * which picks a routine by widget kind, and finished sizes come back up. A parent can align a
 * child only once that child's size is known, so positions start as offsets. `place` must then run
 * exactly once, from the root, to add those offsets up.
 */
#include "shell/layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "shell/text.hpp"
#include "shell/vector_image.hpp"

namespace kp::shell {

namespace {

// The sizes a widget may take: at least `min`, at most `max`.
struct Limits {
  Size min, max;

  // A fixed length pins the axis (within the limits); fill and shrink leave it open.
  static void pin(Length length, float& lo, float& hi) {
    // The value is clamped first: a fixed 300 within 0 to 200 sets both ends to 200, so
    // `resolve_axis` can simply return `lo`.
    if (length.kind == Length::Kind::Fixed) lo = hi = std::min(std::max(length.value, lo), hi);
  }
  Limits width(Length length) const {
    Limits out = *this;
    pin(length, out.min.width, out.max.width);
    return out;
  }
  Limits height(Length length) const {
    Limits out = *this;
    pin(length, out.min.height, out.max.height);
    return out;
  }
  Limits loose() const { return {{0, 0}, max}; }
  Limits shrink(const Padding& p) const {
    const float dw = p.left + p.right, dh = p.top + p.bottom;
    return {{std::max(min.width - dw, 0.0f), std::max(min.height - dh, 0.0f)},
            {std::max(max.width - dw, 0.0f), std::max(max.height - dh, 0.0f)}};
  }

  // An axis with infinite room cannot be filled, so Fill then takes the intrinsic size. The upper
  // bound is raised to at least `lo` because std::clamp is undefined for reversed bounds.
  static float resolve_axis(Length length, float intrinsic, float lo, float hi) {
    switch (length.kind) {
      case Length::Kind::Fill:
        if (std::isfinite(hi)) return hi;
        break;  // nothing to fill: behave like shrink
      case Length::Kind::Fixed:
        return lo;  // width()/height() pinned min and max to the value
      case Length::Kind::Shrink:
        break;
    }
    return std::clamp(intrinsic, lo, std::max(lo, hi));
  }
  Size resolve(Length w, Length h, Size intrinsic) const {
    return {resolve_axis(w, intrinsic.width, min.width, max.width),
            resolve_axis(h, intrinsic.height, min.height, max.height)};
  }
};

Size expand(Size s, const Padding& p) { return {s.width + p.left + p.right, s.height + p.top + p.bottom}; }

// Shrinks the padding when the content leaves too little room for it.
Padding fit(const Padding& p, Size inner, Size outer) {
  // Left and top may use up to half of the free room, and right and bottom never exceed them. With
  // 100 outside, 90 of content and 20 of padding per side, the room is 10 and both sides become 5.
  const float room_w = std::max(outer.width - inner.width, 0.0f);
  const float room_h = std::max(outer.height - inner.height, 0.0f);
  const float top = std::min(p.top, std::floor(room_h / 2));
  const float left = std::min(p.left, std::floor(room_w / 2));
  return {top, std::min(p.right, left), std::min(p.bottom, top), left};
}

float aligned(Align align, float offset, float space, float size) {
  switch (align) {
    case Align::Start: return offset;
    case Align::Center: return offset + (space - size) / 2;
    case Align::End: return offset + space - size;
  }
  return offset;
}

// Children's bounds are relative to their parent until `place` makes them absolute.
LayoutNode lay(const Element& element, const Limits& limits, float text_size);

LayoutNode lay_container(const ContainerNode& c, const Limits& outer, float text_size) {
  // Dropping the parent's minimum lets a shrinking container stay smaller than it; a fixed length
  // still pins both ends afterwards.
  const Limits limits = outer.loose().width(c.width).height(c.height);
  LayoutNode content = c.child ? lay(c.child, limits.shrink(c.padding).loose(), text_size) : LayoutNode{};
  const Size content_size{content.bounds.width, content.bounds.height};
  const Padding padding = fit(c.padding, content_size, limits.max);
  // For a fixed width of 200, padding 10 and a child 50 wide, `inner` is 180 and a centred child
  // lands at 10 + (180 - 50) / 2 = 75.
  const Size inner = limits.shrink(padding).resolve(c.width, c.height, content_size);
  content.bounds.x = aligned(c.align_x, padding.left, inner.width, content.bounds.width);
  content.bounds.y = aligned(c.align_y, padding.top, inner.height, content.bounds.height);
  const Size size = expand(inner, padding);
  LayoutNode node{{0, 0, size.width, size.height}};
  if (c.child) node.children.push_back(std::move(content));
  return node;
}

Length height_of(const Element& element);

LayoutNode lay_column(const ColumnNode& c, const Limits& outer, float text_size) {
  const Limits limits = outer.width(c.width).height(c.height).shrink(c.padding);
  const std::size_t count = c.children.size();
  // The test for zero keeps the unsigned `count - 1` from wrapping in an empty column.
  const float total_spacing = c.spacing * static_cast<float>(count > 0 ? count - 1 : 0);
  const float max_cross = limits.max.width;
  float cross = c.width.kind == Length::Kind::Shrink ? 0.0f : max_cross;
  float available = limits.max.height - total_spacing;
  std::vector<LayoutNode> nodes(count);

  // Children that do not fill the main axis first; the rest share what remains.
  int fill_count = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (height_of(c.children[i]).kind == Length::Kind::Fill) {
      ++fill_count;
      continue;
    }
    // Each child is offered only the height its predecessors left. In a column 100 high with
    // spacing 10 and children of 20, Fill and 30, `available` goes from 80 to 30, which the Fill
    // child then gets.
    nodes[i] = lay(c.children[i], Limits{{0, 0}, {max_cross, available}}, text_size);
    available -= nodes[i].bounds.height;
    cross = std::max(cross, nodes[i].bounds.width);
  }
  const float remaining = std::max(available, 0.0f);
  for (std::size_t i = 0; i < count && fill_count > 0; ++i) {
    if (height_of(c.children[i]).kind != Length::Kind::Fill) continue;
    const float share = remaining / static_cast<float>(fill_count);
    // An infinite share cannot be a minimum; with 0 instead, the child falls back to its intrinsic
    // height.
    const float min_main = std::isfinite(share) ? share : 0.0f;
    nodes[i] = lay(c.children[i], Limits{{0, min_main}, {max_cross, share}}, text_size);
    cross = std::max(cross, nodes[i].bounds.width);
  }

  float main = c.padding.top;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) main += c.spacing;
    // Alignment waits for this third pass because `cross` is final only after every child has been
    // measured.
    nodes[i].bounds.x = aligned(c.align_items, c.padding.left, cross, nodes[i].bounds.width);
    nodes[i].bounds.y = main;
    main += nodes[i].bounds.height;
  }
  // `limits` already excludes the padding, so the top padding that `main` began with comes off
  // before `expand` adds both sides back.
  const Size intrinsic{cross, main - c.padding.top};
  const Size size = expand(limits.resolve(c.width, c.height, intrinsic), c.padding);
  return LayoutNode{{0, 0, size.width, size.height}, std::move(nodes)};
}

LayoutNode lay_text(const TextNode& t, const Limits& outer, float text_size) {
  const Size measured = measure_text(t.content, t.size.value_or(text_size), outer.max.width);
  const Size size = outer.resolve(Length::shrink(), Length::shrink(), measured);
  return LayoutNode{{0, 0, size.width, size.height}};
}

LayoutNode lay_button(const ButtonNode& b, const Limits& outer, float text_size) {
  const Limits limits = outer.width(b.width).height(b.height);
  // The minimum is passed on without `loose`, so a text label fills a fixed button: width 100 with
  // padding 10 makes the label exactly 80 wide.
  LayoutNode label = b.label ? lay(b.label, limits.shrink(b.padding), text_size) : LayoutNode{};
  label.bounds.x = b.padding.left;
  label.bounds.y = b.padding.top;
  const Size size =
      expand(limits.shrink(b.padding).resolve(b.width, b.height, {label.bounds.width, label.bounds.height}), b.padding);
  LayoutNode node{{0, 0, size.width, size.height}};
  if (b.label) node.children.push_back(std::move(label));
  return node;
}

LayoutNode lay_progress_bar(const ProgressBarNode& p, const Limits& outer) {
  const Size size = outer.width(p.width).height(p.height).resolve(p.width, p.height, {0, 0});
  return LayoutNode{{0, 0, size.width, size.height}};
}

LayoutNode lay_svg(const SvgNode& s, const Limits& outer) {
  const Size image = svg_intrinsic_size(s.document);
  const Size raw = outer.width(s.width).height(s.height).resolve(s.width, s.height, image);
  // What the drawing would occupy in the raw box; a shrinking axis keeps no more than that.
  Size full = raw;
  // A 100 by 50 image shrinking on both axes within 60 by 200 has a raw box of 60 by 50; the scale
  // is min(0.6, 1), so the node becomes 60 by 30. An image without area skips the division.
  if (s.fit == ContentFit::Contain && image.width > 0 && image.height > 0) {
    const float scale = std::min(raw.width / image.width, raw.height / image.height);
    full = {image.width * scale, image.height * scale};
  }
  const float w = s.width.kind == Length::Kind::Shrink ? std::min(raw.width, full.width) : raw.width;
  const float h = s.height.kind == Length::Kind::Shrink ? std::min(raw.height, full.height) : raw.height;
  return LayoutNode{{0, 0, w, h}};
}

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// Text has no height setting and counts as Shrink, as does an empty element, so a column measures
// both in its first pass.
Length height_of(const Element& element) {
  if (!element) return Length::shrink();
  return std::visit(overloaded{[](const TextNode&) { return Length::shrink(); },
                               [](const auto& node) { return node.height; }},
                    element->kind);
}

LayoutNode lay(const Element& element, const Limits& limits, float text_size) {
  // An empty element still yields a node, so a column's nodes keep the indexes of its children;
  // its spacing is counted too.
  if (!element) return LayoutNode{};
  return std::visit(overloaded{
                        [&](const ContainerNode& n) { return lay_container(n, limits, text_size); },
                        [&](const ColumnNode& n) { return lay_column(n, limits, text_size); },
                        [&](const TextNode& n) { return lay_text(n, limits, text_size); },
                        [&](const ButtonNode& n) { return lay_button(n, limits, text_size); },
                        [&](const ProgressBarNode& n) { return lay_progress_bar(n, limits); },
                        [&](const SvgNode& n) { return lay_svg(n, limits); },
                    },
                    element->kind);
}

void place(LayoutNode& node, float x, float y) {
  // The node's own bounds must be absolute before the recursion, since the children add to them.
  node.bounds.x += x;
  node.bounds.y += y;
  for (LayoutNode& child : node.children) place(child, node.bounds.x, node.bounds.y);
}

}  // namespace

LayoutNode layout(const Element& root, Size viewport, float default_text_size) {
  LayoutNode node = lay(root, Limits{{0, 0}, viewport}, default_text_size);
  place(node, 0, 0);
  return node;
}

}  // namespace kp::shell
