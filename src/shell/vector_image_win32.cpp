// The Windows canvas's SVG documents, as vector_image.cpp keeps them on Linux: each is read
// with the built-in reader, rendered once per device size into a bitmap of the target's and
// painted from it at whole device pixels (a progress screen redraws up to 60 times a second;
// only a new size or display scale renders again), and its parsed form, with its decoded
// pictures, is let go after rendering.
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "diagnostics/log.hpp"
#include "shell/direct2d_win32.hpp"
#include "shell/svg_direct2d_win32.hpp"
#include "shell/svg_fit.hpp"
#include "shell/vector_image.hpp"

namespace kp::shell {

namespace {

using win32::Com;

// What a rendered bitmap was drawn for: its box in device pixels (the fraction of a pixel at
// its origin included) on which target.
struct RenderKey {
  double offset_x = 0, offset_y = 0;  // the box's origin within its first device pixel
  double width = 0, height = 0;       // the box in device pixels
  ContentFit fit = ContentFit::Contain;
  ID2D1RenderTarget* target = nullptr;  // a bitmap belongs to the target that made it
  bool operator==(const RenderKey&) const = default;
};

struct Rendered {
  RenderKey key;
  Com<ID2D1RenderTarget> owner;  // held, so that no other target can reuse its address
  Com<ID2D1Bitmap> image;        // premultiplied BGRA at 96 DPI: one DIP per device pixel
};

struct Document {
  std::span<const unsigned char> bytes;
  bool readable = false;
  Size size;
  std::optional<builtin_svg::Document> parsed;  // only from reading the bytes until the first rendering
  bool draw_failure_logged = false;             // one warning per document, not one per frame
  std::optional<Rendered> rendered;
  std::optional<RenderKey> failed;  // a size that could not be drawn is not tried every frame
};

std::mutex cache_lock;
std::map<std::pair<const unsigned char*, std::size_t>, Document> cache;

// Under cache_lock.
Document& document_for(std::span<const unsigned char> bytes) {
  const auto key = std::make_pair(bytes.data(), bytes.size());
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  Document document;
  document.bytes = bytes;
  if (auto parsed = builtin_svg::parse_document(bytes)) {
    document.readable = true;
    const builtin_svg::Box box = builtin_svg::intrinsic_size(*parsed);
    document.size = {static_cast<float>(box.width), static_cast<float>(box.height)};
    document.parsed = std::move(*parsed);  // kept for the first rendering: one parse, not two
  } else {
    log::warn("shell", "an SVG document could not be read: " + parsed.error());
  }
  return cache.emplace(key, std::move(document)).first->second;
}

void log_draw_failure(Document& document, const std::string& message) {
  if (document.draw_failure_logged) return;
  document.draw_failure_logged = true;
  log::warn("shell", "an SVG document could not be drawn: " + message);
}

// Draws the document fitted into `bounds` on the target as it is, and lets the parsed form go.
std::expected<void, std::string> draw_fitted(ID2D1RenderTarget* target, Document& document, const Rect& bounds, ContentFit fit) {
  std::optional<builtin_svg::Document> parsed = std::exchange(document.parsed, std::nullopt);
  if (!parsed) {
    auto read = builtin_svg::parse_document(document.bytes);
    if (!read) return std::unexpected(read.error());
    parsed = std::move(*read);
  }
  const auto placement = place_svg(document.size, bounds, fit);
  if (!placement) return {};
  D2D1_MATRIX_3X2_F saved{};
  target->GetTransform(&saved);
  target->PushAxisAlignedClip(D2D1::RectF(bounds.x, bounds.y, bounds.x + bounds.width, bounds.y + bounds.height),
                              D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
  const auto place = D2D1::Matrix3x2F::Scale(static_cast<float>(placement->scale_x), static_cast<float>(placement->scale_y)) *
                     D2D1::Matrix3x2F::Translation(static_cast<float>(placement->x), static_cast<float>(placement->y));
  target->SetTransform(place * D2D1::Matrix3x2F(saved._11, saved._12, saved._21, saved._22, saved._31, saved._32));
  auto drawn = builtin_svg::render_document(target, *parsed, document.size.width, document.size.height);
  target->SetTransform(saved);
  target->PopAxisAlignedClip();
  return drawn;
}

std::optional<Rendered> render_image(ID2D1RenderTarget* target, Document& document, const RenderKey& key) {
  const auto width = static_cast<UINT32>(std::max(1.0, std::ceil(key.offset_x + key.width)));
  const auto height = static_cast<UINT32>(std::max(1.0, std::ceil(key.offset_y + key.height)));
  Com<ID2D1BitmapRenderTarget> image;
  // Both sizes alike: the image's target has 96 DPI, one DIP per device pixel.
  if (HRESULT hr = target->CreateCompatibleRenderTarget(
          D2D1::SizeF(static_cast<float>(width), static_cast<float>(height)), D2D1::SizeU(width, height),
          D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
          D2D1_COMPATIBLE_RENDER_TARGET_OPTIONS_NONE, image.put());
      FAILED(hr)) {
    log_draw_failure(document, win32::hresult_text("CreateCompatibleRenderTarget", hr));
    return std::nullopt;
  }
  image->BeginDraw();
  image->Clear(D2D1::ColorF(0, 0, 0, 0));
  image->SetAntialiasMode(D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
  auto drawn = draw_fitted(image.get(), document,
                           Rect{static_cast<float>(key.offset_x), static_cast<float>(key.offset_y),
                                static_cast<float>(key.width), static_cast<float>(key.height)},
                           key.fit);
  const HRESULT ended = image->EndDraw();
  if (!drawn) {
    log_draw_failure(document, drawn.error());
    return std::nullopt;
  }
  Rendered rendered{key, Com<ID2D1RenderTarget>::share(target), {}};
  HRESULT hr = FAILED(ended) ? ended : image->GetBitmap(rendered.image.put());
  if (FAILED(hr)) {
    log_draw_failure(document, win32::hresult_text("rendering into a bitmap", hr));
    return std::nullopt;
  }
  return rendered;
}

}  // namespace

Size svg_intrinsic_size(std::span<const unsigned char> document) {
  std::lock_guard guard(cache_lock);
  return document_for(document).size;
}

namespace win32 {

void draw_svg_document(ID2D1RenderTarget* target, std::span<const unsigned char> bytes, const Rect& bounds, ContentFit fit) {
  std::lock_guard guard(cache_lock);
  Document& document = document_for(bytes);
  if (!document.readable || bounds.width <= 0 || bounds.height <= 0) return;

  D2D1_MATRIX_3X2_F m{};
  target->GetTransform(&m);
  float dpi_x = 96, dpi_y = 96;
  target->GetDpi(&dpi_x, &dpi_y);
  const double to_pixels_x = dpi_x / 96.0, to_pixels_y = dpi_y / 96.0;
  const double x = (bounds.x * m._11 + m._31) * to_pixels_x, y = (bounds.y * m._22 + m._32) * to_pixels_y;
  const double width = bounds.width * m._11 * to_pixels_x, height = bounds.height * m._22 * to_pixels_y;
  // Under a rotation or a skew, or at a size no screen shows, an upright bitmap cannot stand in.
  if (m._12 != 0 || m._21 != 0 || m._11 <= 0 || m._22 <= 0 || !std::isfinite(x) || !std::isfinite(y) ||
      !(width * height < 4096.0 * 4096.0)) {
    if (auto drawn = draw_fitted(target, document, bounds, fit); !drawn) log_draw_failure(document, drawn.error());
    return;
  }
  const double whole_x = std::floor(x), whole_y = std::floor(y);
  const RenderKey key{x - whole_x, y - whole_y, width, height, fit, target};
  if (!document.rendered || document.rendered->key != key) {
    if (document.failed == key) return;
    document.rendered.reset();  // one rendering at a time: the old size's goes first
    document.rendered = render_image(target, document, key);
    if (!document.rendered) {
      document.failed = key;
      return;
    }
  }
  // Whole device pixels, so the bitmap is copied, not resampled; the caller's clip still holds.
  const D2D1_SIZE_U pixels = document.rendered->image->GetPixelSize();
  const auto left = static_cast<float>(whole_x / to_pixels_x), top = static_cast<float>(whole_y / to_pixels_y);
  target->SetTransform(D2D1::IdentityMatrix());
  target->DrawBitmap(document.rendered->image.get(),
                     D2D1::RectF(left, top, left + static_cast<float>(pixels.width / to_pixels_x),
                                 top + static_cast<float>(pixels.height / to_pixels_y)),
                     1.0f, D2D1_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR);
  target->SetTransform(m);
}

}  // namespace win32

}  // namespace kp::shell
