/*
 * Answers pointer and keyboard questions by walking the widget tree recursively. Hit testing walks
 * the layout tree in step with it, while the focus code needs only the widgets and gathers the
 * buttons afresh on each call. Both walks number children alike, so a path from one can be
 * compared with a path from the other. Focus stores a path, not a pointer, which lets it outlast a
 * rebuilt tree; follow() is to run after each new view to bring that path up to date.
 */
#include "shell/input.hpp"

#include <algorithm>
#include <variant>

namespace kp::shell {

namespace {

// Merges several lambdas into one visitor. A lambda naming a node type wins over the generic one,
// which takes the remaining kinds.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// `path` grows on the way down and shrinks on the way back, so the hit must copy it at the button.
// The stored button pointer refers into the tree and is valid only as long as that tree. Container
// bounds are not tested, and where buttons overlap the earlier child wins.
bool find_button(const Element& element, const LayoutNode& node, float x, float y, WidgetPath& path,
                 std::optional<ButtonHit>& hit) {
  if (!element) return false;
  const auto descend = [&](const Element& child, std::size_t index) {
    // A widget without a matching layout node is passed over rather than read out of range.
    if (index >= node.children.size()) return false;
    path.push_back(index);
    const bool found = find_button(child, node.children[index], x, y, path, hit);
    path.pop_back();
    return found;
  };
  return std::visit(overloaded{
                        [&](const ContainerNode& n) { return descend(n.child, 0); },
                        [&](const ColumnNode& n) {
                          for (std::size_t i = 0; i < n.children.size(); ++i) {
                            if (descend(n.children[i], i)) return true;
                          }
                          return false;
                        },
                        [&](const ButtonNode& n) {
                          if (!node.bounds.contains(x, y)) return false;
                          hit = ButtonHit{path, &n};
                          return true;
                        },
                        [](const auto&) { return false; },
                    },
                    element->kind);
}

// Every button of the tree in reading order (a button's label is not searched).
void collect_buttons(const Element& element, WidgetPath& path, std::vector<std::pair<WidgetPath, const ButtonNode*>>& out) {
  if (!element) return;
  const auto descend = [&](const Element& child, std::size_t index) {
    path.push_back(index);
    collect_buttons(child, path, out);
    path.pop_back();
  };
  std::visit(overloaded{
                 [&](const ContainerNode& n) { descend(n.child, 0); },
                 [&](const ColumnNode& n) {
                   for (std::size_t i = 0; i < n.children.size(); ++i) descend(n.children[i], i);
                 },
                 [&](const ButtonNode& n) { out.emplace_back(path, &n); },
                 [](const auto&) {},
             },
             element->kind);
}

std::vector<std::pair<WidgetPath, const ButtonNode*>> buttons_of(const Element& root) {
  std::vector<std::pair<WidgetPath, const ButtonNode*>> buttons;
  WidgetPath path;
  collect_buttons(root, path, buttons);
  return buttons;
}

}  // namespace

std::optional<ButtonHit> button_at(const Element& root, const LayoutNode& layout, float x, float y) {
  std::optional<ButtonHit> hit;
  WidgetPath path;
  find_button(root, layout, x, y, path, hit);
  return hit;
}

bool drags_window_at(const Element& root, const LayoutNode& layout, float x, float y) {
  return layout.bounds.contains(x, y) && !button_at(root, layout, x, y);
}

const LayoutNode* node_at(const LayoutNode& layout, const WidgetPath& path) {
  const LayoutNode* node = &layout;
  for (std::size_t index : path) {
    // An empty path skips the loop and yields the root.
    if (index >= node->children.size()) return nullptr;
    node = &node->children[index];
  }
  return node;
}

void Focus::follow(const Element& root) {
  const auto buttons = buttons_of(root);
  // Only the position is compared: a different button now standing at the same path keeps the
  // focus.
  if (path_ && std::any_of(buttons.begin(), buttons.end(), [&](const auto& b) { return b.first == *path_; })) return;
  path_ = buttons.empty() ? std::nullopt : std::optional<WidgetPath>(buttons.front().first);
}

Focus::Outcome Focus::key_down(const Element& root, Key key, bool shift, bool repeat) {
  const auto buttons = buttons_of(root);
  // With no focus, or a path that no longer leads to a button, this is end(), which both cases
  // below check for.
  const auto focused = std::find_if(buttons.begin(), buttons.end(), [&](const auto& b) { return path_ && b.first == *path_; });
  switch (key) {
    case Key::Enter:
    case Key::Space:
      // A button without a message does nothing, and neither does a held key.
      if (repeat || focused == buttons.end() || !focused->second->on_press.has_value()) return {};
      return {focused->second->on_press, false};
    case Key::Tab: {
      if (buttons.empty()) return {};
      // Round the buttons in reading order (backwards with Shift); a lone button keeps it.
      const auto count = static_cast<std::ptrdiff_t>(buttons.size());
      // The start values make an unfocused Tab land on an end of the list. With three buttons, Tab
      // goes from -1 to 0, and Shift+Tab from 0 to -1, which wraps to 2.
      std::ptrdiff_t index = focused == buttons.end() ? (shift ? 0 : -1) : focused - buttons.begin();
      // The second `+ count` is needed because % keeps the sign of a negative number in C++.
      index = ((index + (shift ? -1 : 1)) % count + count) % count;
      const WidgetPath& next = buttons[static_cast<std::size_t>(index)].first;
      // Compared before the assignment; a lone button that already has the focus asks for no
      // redraw.
      const bool moved = path_ != next;
      path_ = next;
      return {std::nullopt, moved};
    }
    case Key::Arrow:
    case Key::Other:
      break;
  }
  return {};
}

}  // namespace kp::shell
