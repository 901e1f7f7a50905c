#include "shell/accessibility.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

namespace kp::shell {

namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

ScreenRect on_screen(const Rect& r, ScreenPlacement at) {
  // Outward, so the box covers every device pixel the widget touches.
  const auto left = static_cast<int>(std::floor(r.x * at.scale));
  const auto top = static_cast<int>(std::floor(r.y * at.scale));
  const auto right = static_cast<int>(std::ceil((r.x + r.width) * at.scale));
  const auto bottom = static_cast<int>(std::ceil((r.y + r.height) * at.scale));
  return {at.x + left, at.y + top, std::max(right - left, 0), std::max(bottom - top, 0)};
}

// The whole percent a bar shows, rounded as the status line rounds (half to even); nothing for
// a value that is not a number or a range that holds none.
std::optional<int> whole_percent(const ProgressBarNode& bar) {
  if (std::isnan(bar.value) || !(bar.start < bar.end)) return std::nullopt;
  const float share = std::clamp((bar.value - bar.start) / (bar.end - bar.start), 0.0F, 1.0F);
  return static_cast<int>(std::nearbyint(static_cast<double>(share) * 100.0));
}

// The words of a button's label: its texts, in order, one space apart.
void label_words(const Element& element, std::string& out) {
  if (!element) return;
  std::visit(overloaded{
                 [&](const TextNode& n) {
                   if (!out.empty() && !n.content.empty()) out += ' ';
                   out += n.content;
                 },
                 [&](const ContainerNode& n) { label_words(n.child, out); },
                 [&](const ColumnNode& n) {
                   for (const Element& child : n.children) label_words(child, out);
                 },
                 [&](const ButtonNode& n) { label_words(n.label, out); },
                 [](const auto&) {},
             },
             element->kind);
}

struct Builder {
  AccessibilityTree& tree;
  const std::optional<WidgetPath>& focused;

  void add(AccessibleNode node, const LayoutNode& laid, const WidgetPath& path) {
    node.bounds = on_screen(laid.bounds, tree.placement);
    node.path = path;
    tree.nodes.push_back(std::move(node));
  }

  void walk(const Element& element, const LayoutNode& laid, WidgetPath& path) {
    if (!element) return;
    const auto descend = [&](const Element& child, std::size_t index) {
      if (index >= laid.children.size()) return;
      path.push_back(index);
      walk(child, laid.children[index], path);
      path.pop_back();
    };
    std::visit(overloaded{
                   [&](const ContainerNode& n) { descend(n.child, 0); },
                   [&](const ColumnNode& n) {
                     for (std::size_t i = 0; i < n.children.size(); ++i) descend(n.children[i], i);
                   },
                   [&](const TextNode& n) {
                     if (n.content.empty()) return;
                     add({.role = AccessibleRole::Text, .name = n.content, .alert = n.alert}, laid, path);
                   },
                   [&](const ButtonNode& n) {
                     AccessibleNode node{.role = AccessibleRole::Button, .focusable = true};
                     label_words(n.label, node.name);
                     node.focused = focused == path;
                     node.action = n.on_press;
                     add(std::move(node), laid, path);
                   },
                   [&](const ProgressBarNode& n) {
                     add({.role = AccessibleRole::ProgressBar, .name = n.label, .description = n.stage,
                          .value = whole_percent(n)},
                         laid, path);
                   },
                   [&](const SvgNode&) { add({.role = AccessibleRole::Image, .decorative = true}, laid, path); },
               },
               element->kind);
  }
};

// A message and its answer, as a toolkit's message dialog has them: every button is described by
// the screen's alert texts, so a reader says the message with the button that has the focus. The
// window says the stage its bar is at.
void describe(AccessibilityTree& tree) {
  std::string alerts;
  for (const AccessibleNode& node : tree.nodes) {
    if (!node.alert) continue;
    if (!alerts.empty()) alerts += ' ';
    alerts += node.name;
  }
  for (AccessibleNode& node : tree.nodes) {
    if (node.role == AccessibleRole::Button) node.description = alerts;
    if (node.role == AccessibleRole::ProgressBar && tree.nodes.front().description.empty()) {
      tree.nodes.front().description = node.description;
    }
  }
}

// Two trees have the same children when each position holds the same kind of node at the same
// place in the widget tree.
bool same_children(const AccessibilityTree& a, const AccessibilityTree& b) {
  return std::equal(a.nodes.begin() + 1, a.nodes.end(), b.nodes.begin() + 1, b.nodes.end(),
                    [](const AccessibleNode& x, const AccessibleNode& y) { return x.role == y.role && x.path == y.path; });
}

// Everything a server hands out, bounds included; the action is the button's, which the name
// and place identify.
bool same_served(const AccessibleNode& a, const AccessibleNode& b) {
  return a.role == b.role && a.name == b.name && a.description == b.description && a.bounds == b.bounds && a.value == b.value &&
         a.minimum == b.minimum && a.maximum == b.maximum && a.focusable == b.focusable && a.focused == b.focused &&
         a.decorative == b.decorative && a.alert == b.alert && a.path == b.path;
}

}  // namespace

std::string AccessibleNode::value_text() const { return value ? std::to_string(*value) + "%" : std::string(); }

std::optional<std::size_t> AccessibilityTree::focused() const {
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    if (nodes[i].focused) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> AccessibilityTree::counterpart(const AccessibleNode& node) const {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].role == node.role && nodes[i].path == node.path) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> AccessibilityTree::at(int x, int y) const {
  // The last match is the topmost: children are drawn in reading order.
  for (std::size_t i = nodes.size(); i-- > 1;) {
    if (nodes[i].bounds.contains(x, y)) return i;
  }
  if (!nodes.empty() && nodes.front().bounds.contains(x, y)) return 0;
  return std::nullopt;
}

AccessibilityTree accessibility_tree(const std::string& title, const Element& root, const LayoutNode& layout,
                                     const std::optional<WidgetPath>& focused, ScreenPlacement placement) {
  AccessibilityTree tree;
  tree.placement = placement;
  tree.nodes.push_back({.role = AccessibleRole::Window, .name = title, .bounds = on_screen(layout.bounds, placement)});
  Builder builder{tree, focused};
  WidgetPath path;
  builder.walk(root, layout, path);
  describe(tree);
  return tree;
}

std::vector<AccessibilityEvent> accessibility_events(const AccessibilityTree* before, const AccessibilityTree& after) {
  using Kind = AccessibilityEventKind;
  std::vector<AccessibilityEvent> events;
  const bool structure = before == nullptr || !same_children(*before, after);
  if (before != nullptr) {
    if (before->window().name != after.window().name) events.push_back({Kind::NameChanged, 0});
    if (before->window().description != after.window().description) events.push_back({Kind::DescriptionChanged, 0});
    if (structure) events.push_back({Kind::ChildrenChanged, 0});
  }
  for (std::size_t i = 1; i < after.nodes.size(); ++i) {
    const AccessibleNode& now = after.nodes[i];
    const std::optional<std::size_t> kept = before != nullptr ? before->counterpart(now) : std::nullopt;
    if (!kept || *kept == 0) {
      if (now.alert) events.push_back({Kind::Alert, i});
      continue;
    }
    const AccessibleNode& was = before->nodes[*kept];
    if (was.name != now.name) events.push_back({Kind::NameChanged, i});
    if (was.description != now.description) events.push_back({Kind::DescriptionChanged, i});
    if (was.value != now.value) events.push_back({Kind::ValueChanged, i});
    if (now.alert && (was.name != now.name || !was.alert)) events.push_back({Kind::Alert, i});
  }
  const std::optional<std::size_t> focus = after.focused();
  if (focus) {
    const bool moved = structure || before->focused() != focus;
    if (moved) events.push_back({Kind::FocusChanged, *focus});
  } else if (before != nullptr && before->focused()) {
    // The focused node went: the keyboard is on the window itself.
    events.push_back({Kind::FocusChanged, 0});
  }
  return events;
}

std::optional<AccessibilityUpdate> AccessibilityTracker::next(AccessibilityTree tree) {
  std::vector<AccessibilityEvent> events = accessibility_events(current_.get(), tree);
  const bool unchanged = current_ && events.empty() && current_->placement == tree.placement &&
                         std::equal(current_->nodes.begin(), current_->nodes.end(), tree.nodes.begin(), tree.nodes.end(),
                                    same_served);
  if (unchanged) return std::nullopt;
  current_ = std::make_shared<const AccessibilityTree>(std::move(tree));
  return AccessibilityUpdate{current_, std::move(events)};
}

}  // namespace kp::shell
