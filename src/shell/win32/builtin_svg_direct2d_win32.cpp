// The parsed SVG subset drawn with Direct2D, following builtin_svg_cairo.cpp step for step: pattern
// tiles rendered once at device resolution and repeated, images padded at their edges and
// clipped to their own area. Where cairo's good filter averages a picture shrunk many times,
// Direct2D's bitmap brush samples four pixels only, so a picture drawn much smaller than its
// pixels is first averaged down by a whole factor (as a mipmap would be).
#include "shell/win32/builtin_svg_direct2d_win32.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "shell/win32/direct2d_win32.hpp"

namespace kp::builtin_svg {

namespace {

using shell::win32::Com;
using shell::win32::hresult_text;

D2D1_MATRIX_3X2_F to_d2d(const Matrix& m) {
  return D2D1::Matrix3x2F(static_cast<float>(m.a), static_cast<float>(m.b), static_cast<float>(m.c),
                          static_cast<float>(m.d), static_cast<float>(m.e), static_cast<float>(m.f));
}
Matrix from_d2d(const D2D1_MATRIX_3X2_F& m) { return {m._11, m._12, m._21, m._22, m._31, m._32}; }
D2D1_POINT_2F point(const Point& p) { return D2D1::Point2F(static_cast<float>(p.x), static_cast<float>(p.y)); }

std::expected<Com<ID2D1PathGeometry>, std::string> geometry_of(ID2D1Factory* factory, const PathData& path, FillRule rule) {
  Com<ID2D1PathGeometry> geometry;
  Com<ID2D1GeometrySink> sink;
  if (HRESULT hr = factory->CreatePathGeometry(geometry.put()); FAILED(hr)) return std::unexpected(hresult_text("CreatePathGeometry", hr));
  if (HRESULT hr = geometry->Open(sink.put()); FAILED(hr)) return std::unexpected(hresult_text("ID2D1PathGeometry::Open", hr));
  sink->SetFillMode(rule == FillRule::EvenOdd ? D2D1_FILL_MODE_ALTERNATE : D2D1_FILL_MODE_WINDING);
  // cairo's subpath rules: a line or curve after a close starts a new figure where the closed
  // one began; one with no current point at all begins there (cairo moves to it).
  bool open = false, placed = false;
  Point start, current;
  const auto begin = [&] {
    if (!open) sink->BeginFigure(point(current), D2D1_FIGURE_BEGIN_FILLED);
    open = true;
  };
  for (const PathSegment& segment : path) {
    const auto& p = segment.points;
    switch (segment.kind) {
      case PathSegment::Kind::Move:
        if (open) sink->EndFigure(D2D1_FIGURE_END_OPEN);
        open = false;
        start = current = p[0];
        placed = true;
        break;
      case PathSegment::Kind::Line:
        if (!placed) {
          start = current = p[0];
          placed = true;
          break;
        }
        begin();
        sink->AddLine(point(p[0]));
        current = p[0];
        break;
      case PathSegment::Kind::Cubic:
        if (!placed) {
          start = current = p[0];
          placed = true;
        }
        begin();
        sink->AddBezier(D2D1::BezierSegment(point(p[0]), point(p[1]), point(p[2])));
        current = p[2];
        break;
      case PathSegment::Kind::Close:
        if (open) sink->EndFigure(D2D1_FIGURE_END_CLOSED);
        open = false;
        current = start;
        break;
    }
  }
  if (open) sink->EndFigure(D2D1_FIGURE_END_OPEN);
  if (HRESULT hr = sink->Close(); FAILED(hr)) return std::unexpected(hresult_text("ID2D1GeometrySink::Close", hr));
  return geometry;
}

// `bitmap` averaged down by whole factors so that each pixel left covers at least half a
// device pixel when drawn at `scale_x` by `scale_y` device pixels per picture pixel; nullopt
// when it is not drawn that small.
std::optional<Bitmap> reduced(const Bitmap& bitmap, double scale_x, double scale_y) {
  const auto factor = [](double scale, int side) {
    if (!(scale > 0) || scale >= 0.5) return 1;
    return std::clamp(static_cast<int>(std::floor(1 / scale)), 1, side);
  };
  const int factor_x = factor(scale_x, bitmap.width), factor_y = factor(scale_y, bitmap.height);
  if (factor_x == 1 && factor_y == 1) return std::nullopt;
  Bitmap out;
  out.opaque = bitmap.opaque;
  out.width = std::max(1, bitmap.width / factor_x);
  out.height = std::max(1, bitmap.height / factor_y);
  out.bgra.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    // Each output pixel averages its share of the source's rows and columns.
    const int y0 = y * bitmap.height / out.height, y1 = (y + 1) * bitmap.height / out.height;
    for (int x = 0; x < out.width; ++x) {
      const int x0 = x * bitmap.width / out.width, x1 = (x + 1) * bitmap.width / out.width;
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = bitmap.bgra.data() + (static_cast<std::size_t>(sy) * bitmap.width + x0) * 4;
        for (int sx = x0; sx < x1; ++sx, row += 4) {
          for (int k = 0; k < 4; ++k) sum[k] += row[k];
        }
      }
      const auto count = static_cast<std::uint64_t>(x1 - x0) * static_cast<std::uint64_t>(y1 - y0);
      std::uint8_t* target = out.bgra.data() + (static_cast<std::size_t>(y) * out.width + x) * 4;
      for (int k = 0; k < 4; ++k) target[k] = static_cast<std::uint8_t>((sum[k] + count / 2) / count);
    }
  }
  return out;
}

class Painter {
 public:
  Painter(ID2D1RenderTarget* target, const Document& document) : target_(target), document_(document) {
    target_->GetFactory(factory_.put());
    float dpi_x = 96, dpi_y = 96;
    target_->GetDpi(&dpi_x, &dpi_y);
    dips_to_pixels_ = scaling(dpi_x / 96.0, dpi_y / 96.0);
  }

  // `ctm`: the items' user space to the target's DIPs.
  void draw_items(const std::vector<Item>& items, const Matrix& ctm) {
    for (const Item& item : items) {
      std::visit([&](const auto& element) { draw(element, ctm); }, item);
    }
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  // Applies `step` after `ctm` unless either is singular.
  std::optional<Matrix> transformed(const Matrix& ctm, const Matrix& step) const {
    const Matrix m = multiply(ctm, step);
    if (!invertible(step) || !invertible(m) || !invertible(multiply(dips_to_pixels_, m))) return std::nullopt;
    return m;
  }

  void draw(const Shape& shape, const Matrix& ctm) {
    if (shape.path.empty() || std::holds_alternative<NoPaint>(shape.fill)) return;
    const auto m = transformed(ctm, shape.transform);
    if (!m) return;
    auto geometry = geometry_of(factory_.get(), shape.path, shape.fill_rule);
    if (!geometry) return fail(geometry.error());
    // One fill paints each pixel once, so the element's opacity (a layer of its own in cairo)
    // is the same as the brush's.
    const float alpha = static_cast<float>(shape.fill_opacity * shape.opacity);
    Com<ID2D1Brush> brush;
    if (const auto* color = std::get_if<Rgb>(&shape.fill)) {
      Com<ID2D1SolidColorBrush> solid;
      const D2D1_COLOR_F colour{static_cast<float>(color->r), static_cast<float>(color->g), static_cast<float>(color->b), alpha};
      if (HRESULT hr = target_->CreateSolidColorBrush(colour, solid.put()); FAILED(hr)) return fail(hresult_text("CreateSolidColorBrush", hr));
      brush = Com<ID2D1Brush>::share(solid.get());
    } else {
      D2D1_RECT_F box{};
      if (HRESULT hr = (*geometry)->GetBounds(nullptr, &box); FAILED(hr)) return fail(hresult_text("GetBounds", hr));
      brush = pattern_brush(document_.patterns.at(std::get<PatternPaint>(shape.fill).pattern), *m,
                            Box{box.left, box.top, box.right - box.left, box.bottom - box.top});
      if (!brush) return;
      brush->SetOpacity(alpha);
    }
    target_->SetTransform(to_d2d(*m));
    target_->FillGeometry(geometry->get(), brush.get());
  }

  // The image's pixels fitted into its place as preserveAspectRatio asks, filling the part of
  // its place the image covers; a clamped brush repeats the border past the image's edge, so
  // scaling blends nothing transparent into the edges.
  void draw(const Picture& picture, const Matrix& ctm) {
    const Box& place = picture.place;
    if (place.width <= 0 || place.height <= 0 || !picture.pixels) return;
    const Bitmap& pixels = *picture.pixels;
    const auto m = transformed(ctm, picture.transform);
    if (!m) return;
    const Box image{0, 0, static_cast<double>(pixels.width), static_cast<double>(pixels.height)};
    const Matrix fit = view_box_transform(image, picture.aspect, place);
    const auto full = transformed(*m, fit);
    if (!full) return;
    // The fit only scales and moves, so the image's area in the picture's space is a box.
    double left = fit.e, top = fit.f, right = fit.a * image.width + fit.e, bottom = fit.d * image.height + fit.f;
    if (picture.aspect.slice && picture.aspect.x != AspectRatio::Align::None) {
      left = std::max(left, place.x);
      top = std::max(top, place.y);
      right = std::min(right, place.x + place.width);
      bottom = std::min(bottom, place.y + place.height);
    }
    if (!(right > left && bottom > top)) return;

    const Matrix device = multiply(dips_to_pixels_, *full);
    const std::optional<Bitmap> smaller = reduced(pixels, std::hypot(device.a, device.b), std::hypot(device.c, device.d));
    const Bitmap& small = smaller ? *smaller : pixels;
    Com<ID2D1Bitmap> bitmap;
    const auto properties = D2D1::BitmapProperties(D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED));
    if (HRESULT hr = target_->CreateBitmap(D2D1::SizeU(static_cast<UINT32>(small.width), static_cast<UINT32>(small.height)),
                                           small.bgra.data(), static_cast<UINT32>(small.width) * 4, properties, bitmap.put());
        FAILED(hr)) {
      return fail(hresult_text("CreateBitmap", hr));
    }
    const Matrix small_to_picture =
        multiply(fit, scaling(image.width / small.width, image.height / small.height));
    Com<ID2D1BitmapBrush> brush;
    if (HRESULT hr = target_->CreateBitmapBrush(
            bitmap.get(),
            D2D1::BitmapBrushProperties(D2D1_EXTEND_MODE_CLAMP, D2D1_EXTEND_MODE_CLAMP, D2D1_BITMAP_INTERPOLATION_MODE_LINEAR),
            D2D1::BrushProperties(static_cast<float>(picture.opacity), to_d2d(small_to_picture)), brush.put());
        FAILED(hr)) {
      return fail(hresult_text("CreateBitmapBrush", hr));
    }
    target_->SetTransform(to_d2d(*m));
    target_->FillRectangle(D2D1::RectF(static_cast<float>(left), static_cast<float>(top), static_cast<float>(right),
                                       static_cast<float>(bottom)),
                           brush.get());
  }

  // A brush that fills a shape drawn at `m` (its user space to DIPs) whose bounding box is
  // `box` with the pattern. The tile is drawn once into a bitmap at the device's resolution
  // (whole pixels, then stretched to the exact tile) and repeated. Empty when the pattern draws
  // nothing (an empty tile or bounding box).
  Com<ID2D1Brush> pattern_brush(const Pattern& pattern, const Matrix& m, const Box& box) {
    const auto placed = pattern_tile(pattern, box, multiply(dips_to_pixels_, m));
    if (!placed) return {};
    const auto pixels_wide = placed->pixels_wide, pixels_high = placed->pixels_high;
    const double kx = placed->kx, ky = placed->ky;

    // Given both sizes alike, the tile's target has 96 DPI: one DIP is one of its pixels.
    const auto size = D2D1::SizeU(static_cast<UINT32>(pixels_wide), static_cast<UINT32>(pixels_high));
    Com<ID2D1BitmapRenderTarget> tile_target;
    if (HRESULT hr = target_->CreateCompatibleRenderTarget(
            D2D1::SizeF(static_cast<float>(pixels_wide), static_cast<float>(pixels_high)), size,
            D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
            D2D1_COMPATIBLE_RENDER_TARGET_OPTIONS_NONE, tile_target.put());
        FAILED(hr)) {
      fail(hresult_text("a pattern tile could not be allocated: CreateCompatibleRenderTarget", hr));
      return {};
    }
    tile_target->BeginDraw();
    tile_target->Clear(D2D1::ColorF(0, 0, 0, 0));
    const Matrix to_tile = multiply(scaling(kx, ky), placed->content);
    Painter tile_painter(tile_target.get(), document_);
    if (invertible(to_tile)) tile_painter.draw_items(pattern.content, to_tile);
    const HRESULT drawn = tile_target->EndDraw();
    if (tile_painter.error()) {
      fail(*tile_painter.error());
      return {};
    }
    if (FAILED(drawn)) {
      fail(hresult_text("a pattern tile could not be drawn", drawn));
      return {};
    }
    Com<ID2D1Bitmap> bitmap;
    Com<ID2D1BitmapBrush> brush;
    HRESULT hr = tile_target->GetBitmap(bitmap.put());
    if (SUCCEEDED(hr)) {
      hr = target_->CreateBitmapBrush(
          bitmap.get(),
          D2D1::BitmapBrushProperties(D2D1_EXTEND_MODE_WRAP, D2D1_EXTEND_MODE_WRAP, D2D1_BITMAP_INTERPOLATION_MODE_LINEAR),
          D2D1::BrushProperties(1, to_d2d(multiply(placed->tile_to_user, scaling(1 / kx, 1 / ky)))), brush.put());
    }
    if (FAILED(hr)) {
      fail(hresult_text("a pattern brush could not be made", hr));
      return {};
    }
    return Com<ID2D1Brush>::share(brush.get());
  }

  ID2D1RenderTarget* target_;
  const Document& document_;
  Com<ID2D1Factory> factory_;
  Matrix dips_to_pixels_;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<void, std::string> render_document(ID2D1RenderTarget* target, const Document& document, double width,
                                                 double height) {
  if (!(width > 0 && height > 0)) return {};
  D2D1_MATRIX_3X2_F saved{};
  target->GetTransform(&saved);
  Matrix ctm = from_d2d(saved);
  if (document.view_box) {
    const Matrix fit = view_box_transform(*document.view_box, document.aspect, {0, 0, width, height});
    if (!invertible(fit) || !invertible(multiply(ctm, fit))) return {};
    ctm = multiply(ctm, fit);
  }
  // The document's opacity applies to everything it draws together: a layer.
  Com<ID2D1Layer> layer;
  if (document.opacity < 1) {
    if (HRESULT hr = target->CreateLayer(nullptr, layer.put()); FAILED(hr)) return std::unexpected(hresult_text("CreateLayer", hr));
    target->PushLayer(D2D1::LayerParameters(D2D1::InfiniteRect(), nullptr, D2D1_ANTIALIAS_MODE_PER_PRIMITIVE,
                                            D2D1::IdentityMatrix(), static_cast<float>(document.opacity)),
                      layer.get());
  }
  Painter painter(target, document);
  painter.draw_items(document.items, ctm);
  target->SetTransform(saved);
  if (layer) target->PopLayer();
  if (painter.error()) return std::unexpected(*painter.error());
  return {};
}

}  // namespace kp::builtin_svg
