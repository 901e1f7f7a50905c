#include "shell/scene.hpp"

#include <cmath>
#include <span>

#include "shell/paint.hpp"

namespace kp::shell {

namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// A canvas that draws nothing and writes down what it is asked to draw.
class Recorder final : public Canvas {
 public:
  explicit Recorder(std::vector<Scene::Step>& steps) : steps_(steps) {}

  void clear(Color colour) override { steps_.emplace_back(Scene::Clear{colour}); }
  void fill_rounded_rect(const Rect& bounds, float radius, Color colour) override {
    steps_.emplace_back(Scene::Quad{bounds, radius, std::nullopt, colour});
  }
  void stroke_rounded_rect(const Rect& bounds, float radius, float width, Color colour) override {
    steps_.emplace_back(Scene::Quad{bounds, radius, width, colour});
  }
  void draw_text(std::string_view content, float size, const Rect& bounds, Color colour) override {
    steps_.emplace_back(Scene::Text{std::string(content), size, bounds, colour});
  }
  void draw_svg(std::span<const unsigned char> document, const Rect& bounds, ContentFit fit) override {
    steps_.emplace_back(Scene::Picture{document.data(), document.size(), bounds, fit});
  }
  void push_clip(const Rect& bounds) override { steps_.emplace_back(Scene::Clip{bounds}); }
  void pop_clip() override { steps_.emplace_back(Scene::Clip{std::nullopt}); }

 private:
  std::vector<Scene::Step>& steps_;
};

// A rectangle's edges in device pixels.
struct Box {
  long left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Box&) const = default;
};

Box box(const Rect& r, float scale) {
  const auto pixel = [scale](float logical) { return std::lround(logical * scale); };
  return {pixel(r.x), pixel(r.y), pixel(r.x + r.width), pixel(r.y + r.height)};
}

bool same(const Scene::Step& a, const Scene::Step& b, float scale) {
  if (a.index() != b.index()) return false;
  const auto at = [scale](const Rect& r) { return box(r, scale); };
  return std::visit(overloaded{
                        [&](const Scene::Clear& x) { return x.colour == std::get<Scene::Clear>(b).colour; },
                        [&](const Scene::Quad& x) {
                          const auto& y = std::get<Scene::Quad>(b);
                          return at(x.bounds) == at(y.bounds) && x.radius == y.radius && x.stroke == y.stroke &&
                                 x.colour == y.colour;
                        },
                        [&](const Scene::Text& x) {
                          const auto& y = std::get<Scene::Text>(b);
                          return x.content == y.content && x.size == y.size && at(x.bounds) == at(y.bounds) &&
                                 x.colour == y.colour;
                        },
                        [&](const Scene::Picture& x) {
                          const auto& y = std::get<Scene::Picture>(b);
                          return x.document == y.document && x.bytes == y.bytes && at(x.bounds) == at(y.bounds) &&
                                 x.fit == y.fit;
                        },
                        [&](const Scene::Clip& x) {
                          const auto& y = std::get<Scene::Clip>(b);
                          if (x.bounds.has_value() != y.bounds.has_value()) return false;
                          return !x.bounds || at(*x.bounds) == at(*y.bounds);
                        },
                    },
                    a);
}

}  // namespace

Scene Scene::of(const Element& root, const LayoutNode& layout, const Theme& theme, const Pointer& pointer,
                float default_text_size, Size size, float scale) {
  Scene scene;
  scene.size_ = size;
  scene.scale_ = scale;
  Recorder recorder(scene.steps_);
  paint(recorder, root, layout, theme, pointer, default_text_size);
  return scene;
}

bool Scene::operator==(const Scene& other) const {
  if (size_ != other.size_ || scale_ != other.scale_ || steps_.size() != other.steps_.size()) return false;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (!same(steps_[i], other.steps_[i], scale_)) return false;
  }
  return true;
}

void replay(const Scene& scene, Canvas& canvas) {
  for (const Scene::Step& step : scene.steps()) {
    std::visit(overloaded{
                   [&](const Scene::Clear& s) { canvas.clear(s.colour); },
                   [&](const Scene::Quad& s) {
                     if (s.stroke) {
                       canvas.stroke_rounded_rect(s.bounds, s.radius, *s.stroke, s.colour);
                     } else {
                       canvas.fill_rounded_rect(s.bounds, s.radius, s.colour);
                     }
                   },
                   [&](const Scene::Text& s) { canvas.draw_text(s.content, s.size, s.bounds, s.colour); },
                   [&](const Scene::Picture& s) {
                     canvas.draw_svg(std::span<const unsigned char>(s.document, s.bytes), s.bounds, s.fit);
                   },
                   [&](const Scene::Clip& s) {
                     if (s.bounds) {
                       canvas.push_clip(*s.bounds);
                     } else {
                       canvas.pop_clip();
                     }
                   },
               },
               step);
  }
}

}  // namespace kp::shell
