// The accessibility tree: what a screen reader is told about the window, derived from the
// laid-out widget tree after every view, the same on every system, and the change events
// between two such trees. Each window backend serves a snapshot of it through the system's
// interface (IAccessible on Windows, ATK and AT-SPI on Linux) and posts actions back as messages.
#pragma once

#include <any>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/input.hpp"
#include "shell/layout.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

enum class AccessibleRole { Window, Text, ProgressBar, Button, Image };

// Device pixels on the screen.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
  bool operator==(const ScreenRect&) const = default;
};

// Where the window's client area sits on the screen and how many device pixels one logical
// pixel takes there.
struct ScreenPlacement {
  int x = 0, y = 0;
  float scale = 1;
  bool operator==(const ScreenPlacement&) const = default;
};

struct AccessibleNode {
  AccessibleRole role = AccessibleRole::Window;
  std::string name{};  // the text as shown: the title, a text's content, a button's label; a bar's label
  // What a reader says after the name: the message a button answers (the screen's alert texts),
  // the stage a bar and, while nothing inside has the focus, the window are at.
  std::string description{};
  ScreenRect bounds{};
  std::optional<int> value{};  // a progress bar's whole percent; nullopt while it is not a number
  int minimum = 0, maximum = 100;
  bool focusable = false, focused = false;
  bool decorative = false;  // an image that says nothing of its own
  bool alert = false;       // announced when it appears and when its text changes
  std::any action{};        // a button's message: what a click on it posts
  WidgetPath path{};        // where it sits in the widget tree (a button's focus path)

  // "42%", as the status line writes it; empty without a value.
  std::string value_text() const;
};

struct AccessibilityTree {
  // [0] is the window; its children follow in reading order. The index is the node's id.
  std::vector<AccessibleNode> nodes;
  ScreenPlacement placement;

  const AccessibleNode& window() const { return nodes.front(); }
  // The node that stands where `node` stood in another tree: the same role at the same place in
  // the widget tree. Such a node is the same object to a screen reader.
  std::optional<std::size_t> counterpart(const AccessibleNode& node) const;
  std::size_t child_count() const { return nodes.size() - 1; }
  std::optional<std::size_t> focused() const;
  // The child whose bounds hold the screen point, else the window when it holds it, else none.
  std::optional<std::size_t> at(int x, int y) const;
};

// The window named `title` holding the widgets of `root` as `layout` placed them, `focused`
// naming the button with the keyboard focus.
AccessibilityTree accessibility_tree(const std::string& title, const Element& root, const LayoutNode& layout,
                                     const std::optional<WidgetPath>& focused, ScreenPlacement placement);

enum class AccessibilityEventKind {
  NameChanged,         // a node's name (the title, a text)
  DescriptionChanged,  // a node's description (the stage, the message a button answers)
  ValueChanged,     // the bar's whole percent
  ChildrenChanged,  // the window's children are others (another screen)
  Alert,            // an alert text appeared or changed: to be spoken at once
  FocusChanged,     // the keyboard focus is on another node (0: on the window itself, as none inside has it)
};

struct AccessibilityEvent {
  AccessibilityEventKind kind;
  std::size_t node;  // its id in the newer tree
  bool operator==(const AccessibilityEvent&) const = default;
};

// What changed from `before` (none: the window's first tree) to `after`, in the order a screen
// reader should hear it: structure first, then names, descriptions and values of the nodes that
// stay (their counterparts), alerts, focus last. Bounds alone are no event.
std::vector<AccessibilityEvent> accessibility_events(const AccessibilityTree* before, const AccessibilityTree& after);

// A tree and the events that led to it, as the window hands them to its backend's server.
struct AccessibilityUpdate {
  std::shared_ptr<const AccessibilityTree> tree;
  std::vector<AccessibilityEvent> events;
};

// Keeps the latest tree of a window and turns each new one into an update; nothing when the
// new tree says the same as the last (the download's frames mostly do).
class AccessibilityTracker {
 public:
  std::optional<AccessibilityUpdate> next(AccessibilityTree tree);
  const std::shared_ptr<const AccessibilityTree>& current() const { return current_; }

 private:
  std::shared_ptr<const AccessibilityTree> current_;
};

}  // namespace kp::shell
