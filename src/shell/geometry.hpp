// Sizes and rectangles in the shell's logical pixels, shared by layout and drawing.
#pragma once

namespace kp::shell {

struct Size {
  float width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// A point in the screen's pixels.
struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// Where the window (its top-left corner) and the pointer are on the screen as a drag begins.
struct DragStart {
  Point window, pointer;
};

struct Rect {
  float x = 0, y = 0, width = 0, height = 0;
  bool contains(float px, float py) const { return px >= x && px < x + width && py >= y && py < y + height; }
  bool operator==(const Rect&) const = default;
};

}  // namespace kp::shell
