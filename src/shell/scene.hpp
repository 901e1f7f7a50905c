// What a frame shows, as the canvas calls that draw it, with every position rounded to the
// device pixel: two frames of one scene look the same on the screen, so the second need not be
// drawn. A progress stream that moves the bar by less than a device pixel, or writes the same
// percentage again, changes nothing here.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "shell/canvas.hpp"
#include "shell/input.hpp"
#include "shell/layout.hpp"
#include "shell/theme.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

class Scene {
 public:
  // A rectangle's edges in device pixels.
  struct Box {
    long left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Box&) const = default;
  };
  struct Clear {
    Color colour;
    bool operator==(const Clear&) const = default;
  };
  struct Quad {
    Box box;
    float radius = 0;
    std::optional<float> stroke;  // its width; nullopt: filled
    Color colour;
    bool operator==(const Quad&) const = default;
  };
  struct Text {
    std::string content;
    float size = 0;
    Box box;
    Color colour;
    bool operator==(const Text&) const = default;
  };
  struct Picture {
    const unsigned char* document = nullptr;  // the bytes live for the program's life
    std::size_t bytes = 0;
    Box box;
    ContentFit fit = ContentFit::Contain;
    bool operator==(const Picture&) const = default;
  };
  struct Clip {
    std::optional<Box> box;  // nullopt: the clip's end
    bool operator==(const Clip&) const = default;
  };
  using Step = std::variant<Clear, Quad, Text, Picture, Clip>;

  // The scene paint() draws for `root` at `scale` device pixels per logical pixel, on a window of
  // `size` logical pixels.
  static Scene of(const Element& root, const LayoutNode& layout, const Theme& theme, const Pointer& pointer,
                  float default_text_size, Size size, float scale);

  bool operator==(const Scene&) const = default;

 private:
  Size size_;
  float scale_ = 1;
  std::vector<Step> steps_;
};

}  // namespace kp::shell
