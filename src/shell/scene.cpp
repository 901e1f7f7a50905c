#include "shell/scene.hpp"

#include <cmath>

#include "shell/paint.hpp"

namespace kp::shell {

namespace {

// A canvas that draws nothing and writes down what it is asked to draw, in device pixels.
class Recorder final : public Canvas {
 public:
  Recorder(std::vector<Scene::Step>& steps, float scale) : steps_(steps), scale_(scale) {}

  void clear(Color colour) override { steps_.emplace_back(Scene::Clear{colour}); }
  void fill_rounded_rect(const Rect& bounds, float radius, Color colour) override {
    steps_.emplace_back(Scene::Quad{box(bounds), radius, std::nullopt, colour});
  }
  void stroke_rounded_rect(const Rect& bounds, float radius, float width, Color colour) override {
    steps_.emplace_back(Scene::Quad{box(bounds), radius, width, colour});
  }
  void draw_text(std::string_view content, float size, const Rect& bounds, Color colour) override {
    steps_.emplace_back(Scene::Text{std::string(content), size, box(bounds), colour});
  }
  void draw_svg(std::span<const unsigned char> document, const Rect& bounds, ContentFit fit) override {
    steps_.emplace_back(Scene::Picture{document.data(), document.size(), box(bounds), fit});
  }
  void push_clip(const Rect& bounds) override { steps_.emplace_back(Scene::Clip{box(bounds)}); }
  void pop_clip() override { steps_.emplace_back(Scene::Clip{std::nullopt}); }

 private:
  long pixel(float logical) const { return std::lround(logical * scale_); }
  Scene::Box box(const Rect& r) const {
    return {pixel(r.x), pixel(r.y), pixel(r.x + r.width), pixel(r.y + r.height)};
  }

  std::vector<Scene::Step>& steps_;
  float scale_;
};

}  // namespace

Scene Scene::of(const Element& root, const LayoutNode& layout, const Theme& theme, const Pointer& pointer,
                float default_text_size, Size size, float scale) {
  Scene scene;
  scene.size_ = size;
  scene.scale_ = scale;
  Recorder recorder(scene.steps_, scale);
  paint(recorder, root, layout, theme, pointer, default_text_size);
  return scene;
}

}  // namespace kp::shell
