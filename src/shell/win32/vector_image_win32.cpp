// SVG documents on the Windows canvas: read with the built-in reader, drawn with Direct2D through
// the shell's document and picture cache (shell/vector_image.hpp), each picture a bitmap of the
// target's.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "shell/image_fit.hpp"
#include "shell/vector_image.hpp"
#include "shell/win32/builtin_svg_direct2d_win32.hpp"
#include "shell/win32/direct2d_win32.hpp"

namespace kp::shell {

namespace {

using win32::Com;

struct Picture {
  Com<ID2D1RenderTarget> owner;  // held, so that no other target can reuse its address (the key's context)
  Com<ID2D1Bitmap> image;        // premultiplied BGRA at 96 DPI: one DIP per device pixel
};

using Cache = VectorImageCache<builtin_svg::Document, Picture>;

Cache& cache() {
  static Cache documents([](std::span<const unsigned char> bytes) -> std::expected<Cache::Read, std::string> {
    auto parsed = builtin_svg::parse_document(bytes, &builtin_svg::decode_png_wic);
    if (!parsed) return std::unexpected(parsed.error());
    const builtin_svg::Box box = builtin_svg::intrinsic_size(*parsed);
    const Size size{static_cast<float>(box.width), static_cast<float>(box.height)};
    return Cache::Read{std::move(*parsed), size};
  });
  return documents;
}

// Draws the document fitted into `bounds` on the target as it is.
std::expected<void, std::string> draw_fitted(ID2D1RenderTarget* target, const builtin_svg::Document& document,
                                             const Rect& bounds, ContentFit fit) {
  const builtin_svg::Box box = builtin_svg::intrinsic_size(document);
  const auto placement = place_svg(Size{static_cast<float>(box.width), static_cast<float>(box.height)}, bounds, fit);
  if (!placement) return {};
  D2D1_MATRIX_3X2_F saved{};
  target->GetTransform(&saved);
  target->PushAxisAlignedClip(D2D1::RectF(bounds.x, bounds.y, bounds.x + bounds.width, bounds.y + bounds.height),
                              D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
  const auto place = D2D1::Matrix3x2F::Scale(static_cast<float>(placement->scale_x), static_cast<float>(placement->scale_y)) *
                     D2D1::Matrix3x2F::Translation(static_cast<float>(placement->x), static_cast<float>(placement->y));
  target->SetTransform(place * D2D1::Matrix3x2F(saved._11, saved._12, saved._21, saved._22, saved._31, saved._32));
  auto drawn = builtin_svg::render_document(target, document, static_cast<float>(box.width), static_cast<float>(box.height));
  target->SetTransform(saved);
  target->PopAxisAlignedClip();
  return drawn;
}

std::expected<Picture, std::string> render_image(ID2D1RenderTarget* target, const builtin_svg::Document& document,
                                                 const PictureKey& key) {
  const auto width = static_cast<UINT32>(std::max(1.0, std::ceil(key.offset_x + key.width)));
  const auto height = static_cast<UINT32>(std::max(1.0, std::ceil(key.offset_y + key.height)));
  Com<ID2D1BitmapRenderTarget> image;
  // Both sizes alike: the image's target has 96 DPI, one DIP per device pixel.
  if (HRESULT hr = target->CreateCompatibleRenderTarget(
          D2D1::SizeF(static_cast<float>(width), static_cast<float>(height)), D2D1::SizeU(width, height),
          D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
          D2D1_COMPATIBLE_RENDER_TARGET_OPTIONS_NONE, image.put());
      FAILED(hr)) {
    return std::unexpected(win32::hresult_text("CreateCompatibleRenderTarget", hr));
  }
  image->BeginDraw();
  image->Clear(D2D1::ColorF(0, 0, 0, 0));
  image->SetAntialiasMode(D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
  auto drawn = draw_fitted(image.get(), document,
                           Rect{static_cast<float>(key.offset_x), static_cast<float>(key.offset_y),
                                static_cast<float>(key.width), static_cast<float>(key.height)},
                           key.fit);
  const HRESULT ended = image->EndDraw();
  if (!drawn) return std::unexpected(drawn.error());
  Picture picture{Com<ID2D1RenderTarget>::share(target), {}};
  if (HRESULT hr = FAILED(ended) ? ended : image->GetBitmap(picture.image.put()); FAILED(hr)) {
    return std::unexpected(win32::hresult_text("rendering into a bitmap", hr));
  }
  return picture;
}

}  // namespace

Size svg_intrinsic_size(std::span<const unsigned char> document) { return cache().size(document); }

namespace win32 {

void draw_svg_document(ID2D1RenderTarget* target, std::span<const unsigned char> bytes, const Rect& bounds, ContentFit fit) {
  if (bounds.width <= 0 || bounds.height <= 0) {
    cache().size(bytes);  // read (and a bad one logged) all the same
    return;
  }
  D2D1_MATRIX_3X2_F m{};
  target->GetTransform(&m);
  float dpi_x = 96, dpi_y = 96;
  target->GetDpi(&dpi_x, &dpi_y);
  const double to_pixels_x = dpi_x / 96.0, to_pixels_y = dpi_y / 96.0;
  // Under a rotation or a skew an upright bitmap cannot stand in.
  std::optional<PicturePlace> place;
  if (m._12 == 0 && m._21 == 0 && m._11 > 0 && m._22 > 0) {
    place = picture_place((bounds.x * m._11 + m._31) * to_pixels_x, (bounds.y * m._22 + m._32) * to_pixels_y,
                          bounds.width * m._11 * to_pixels_x, bounds.height * m._22 * to_pixels_y, fit,
                          reinterpret_cast<std::uintptr_t>(target));
  }
  cache().draw(
      bytes, place ? std::optional(place->key) : std::nullopt,
      [&](builtin_svg::Document& document) { return draw_fitted(target, document, bounds, fit); },
      [&](builtin_svg::Document& document, const PictureKey& key) { return render_image(target, document, key); },
      [&](const Picture& picture) {
        // Whole device pixels, so the bitmap is copied, not resampled; the caller's clip still holds.
        const D2D1_SIZE_U pixels = picture.image->GetPixelSize();
        const auto left = static_cast<float>(place->whole_x / to_pixels_x);
        const auto top = static_cast<float>(place->whole_y / to_pixels_y);
        target->SetTransform(D2D1::IdentityMatrix());
        target->DrawBitmap(picture.image.get(),
                           D2D1::RectF(left, top, left + static_cast<float>(pixels.width / to_pixels_x),
                                       top + static_cast<float>(pixels.height / to_pixels_y)),
                           1.0f, D2D1_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR);
        target->SetTransform(m);
      });
}

}  // namespace win32

}  // namespace kp::shell
