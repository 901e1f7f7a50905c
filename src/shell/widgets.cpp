#include "shell/widgets.hpp"

#include <utility>

namespace kp::shell {

namespace {
template <class Kind>
Element make(Kind kind) {
  return std::make_shared<const Node>(Node{std::move(kind)});
}
}  // namespace

Element container(Element child, ContainerOptions o) {
  // Filled by position: the order must follow the struct's fields, and swapping width and height
  // would still compile.
  return make(ContainerNode{std::move(child), o.width, o.height, o.padding, o.align_x, o.align_y});
}

Element column(std::vector<Element> children, ColumnOptions o) {
  return make(ColumnNode{std::move(children), o.spacing, o.padding, o.align_items, o.width, o.height});
}

Element text(std::string content, TextOptions o) { return make(TextNode{std::move(content), o.size, o.alert}); }

Element button(Element label, std::any on_press, ButtonOptions o) {
  return make(ButtonNode{std::move(label), std::move(on_press), o.padding, o.width, o.height});
}

Element progress_bar(float start, float end, float value, ProgressBarOptions o) {
  return make(ProgressBarNode{start, end, value, o.width, o.height, std::move(o.label), std::move(o.stage)});
}

Element svg(std::span<const unsigned char> document_bytes, SvgOptions o) {
  // Only the span is stored, so the node does not keep the bytes alive.
  return make(SvgNode{document_bytes, o.width, o.height, o.fit});
}

}  // namespace kp::shell
