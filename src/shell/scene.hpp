// A frame as a display list: the canvas calls that paint() makes, recorded once by the core and
// replayed by the backend onto its canvas (cairo, Direct2D) or by headless rendering onto an
// image. Two scenes are the same frame when every step is, with every position rounded to the
// device pixel: the second need not be drawn. A progress stream that moves the bar by less than
// a device pixel, or writes the same percentage again, changes nothing here.
#pragma once

#include <cstddef>
#include <optional>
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
  // Bounds are logical pixels, as paint() gave them; the comparison rounds them to the device.
  struct Clear {
    Color colour;
  };
  struct Quad {
    Rect bounds;
    float radius = 0;
    std::optional<float> stroke;  // its width; nullopt: filled
    Color colour;
  };
  struct Text {
    std::string content;
    float size = 0;
    Rect bounds;
    Color colour;
  };
  struct Picture {
    const unsigned char* document = nullptr;  // the bytes live for the program's life
    std::size_t bytes = 0;
    Rect bounds;
    ContentFit fit = ContentFit::Contain;
  };
  struct Clip {
    std::optional<Rect> bounds;  // nullopt: the clip's end
  };
  using Step = std::variant<Clear, Quad, Text, Picture, Clip>;

  // What paint() draws for `root` with `theme` on a window of `size` logical pixels, at `scale`
  // device pixels per logical pixel.
  static Scene of(const Element& root, const LayoutNode& layout, const Theme& theme, const Pointer& pointer,
                  float default_text_size, Size size, float scale);

  Size size() const { return size_; }
  float scale() const { return scale_; }
  const std::vector<Step>& steps() const { return steps_; }

  // The same pixels on the screen: the same steps at the same device pixels.
  bool operator==(const Scene& other) const;

 private:
  Size size_;
  float scale_ = 1;
  std::vector<Step> steps_;
};

// Draws the scene's steps on `canvas`, in order, as paint() asked for them.
void replay(const Scene& scene, Canvas& canvas);

}  // namespace kp::shell
