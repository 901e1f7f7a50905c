// Input over a laid-out widget tree, for every window backend: which button a point falls on,
// where the window may be dragged, which button has the keyboard focus and what a key does.
#pragma once

#include <any>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "shell/geometry.hpp"
#include "shell/layout.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

// Where a widget sits in the tree: the child index at each level below the root.
using WidgetPath = std::vector<std::size_t>;

struct Pointer {
  std::optional<std::pair<float, float>> cursor;  // logical pixels
  std::optional<WidgetPath> pressed;              // the button a still-held press began on
  std::optional<WidgetPath> focused;              // the button whose focus ring is drawn (see FocusCues)
};

struct ButtonHit {
  WidgetPath path;
  const ButtonNode* button;
};

// The button whose bounds contain the point, if any.
std::optional<ButtonHit> button_at(const Element& root, const LayoutNode& layout, float x, float y);

// A press there moves the window: anywhere inside it but on a button.
bool drags_window_at(const Element& root, const LayoutNode& layout, float x, float y);

// The laid-out node at `path`, if the layout has one there.
const LayoutNode* node_at(const LayoutNode& layout, const WidgetPath& path);

// The keys the shell acts on; a backend maps its own key codes to these. The arrows move nothing
// yet, but they are the keyboard in use, as Tab, Enter and Space are.
enum class Key { Enter, Space, Tab, Arrow, Other };

// The keyboard focus among a view's buttons. It rests on the first button in reading order
// until Tab moves it; Enter and Space press the focused button.
class Focus {
 public:
  // After every new view: keeps the focus on its button if the tree still has one there,
  // else puts it on the first button (or nowhere when there is none).
  void follow(const Element& root);

  // What a key did: the message to post (a press), and whether the drawing changed.
  struct Outcome {
    std::optional<std::any> message;
    bool redraw = false;
  };
  // `repeat` marks a key held down: it presses nothing a second time.
  Outcome key_down(const Element& root, Key key, bool shift, bool repeat);

  const std::optional<WidgetPath>& path() const { return path_; }

 private:
  std::optional<WidgetPath> path_;
};

// Whether the focus ring shows, by the platforms' rule: not while the window has only met the
// mouse, from the first use of the keyboard in it on; and wherever the system says so (Windows'
// keyboard cues setting, its UI state messages).
class FocusCues {
 public:
  // A key went down; true when the ring shows now and did not before.
  bool key_down(Key key) { return key != Key::Other && show(true); }
  // What the system asks; true when that changes whether the ring shows.
  bool system_says(bool shown) { return show(shown); }
  bool shown() const { return shown_; }

 private:
  bool show(bool shown) { return std::exchange(shown_, shown) != shown; }
  bool shown_ = false;
};

// Moving the window with the pointer, in the screen's coordinates: the window keeps the offset
// it had from the pointer when the drag began.
class WindowDrag {
 public:
  void begin(DragStart start) {
    start_ = start;
    active_ = true;
  }
  // Where the window goes for the pointer's new position; nothing when no drag is going on.
  std::optional<Point> moved_to(Point pointer_on_screen) const {
    if (!active_) return std::nullopt;
    return Point{start_.window.x + pointer_on_screen.x - start_.pointer.x,
                 start_.window.y + pointer_on_screen.y - start_.pointer.y};
  }
  void end() { active_ = false; }
  bool active() const { return active_; }

 private:
  bool active_ = false;
  DragStart start_{};
};

}  // namespace kp::shell
