// SVG documents on the cairo canvas, drawn with the backend the build chose (librsvg or the
// built-in reader) through the shell's document and picture cache (shell/vector_image.hpp).
#include "shell/linux/vector_image_cairo.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "shell/image_fit.hpp"
#include "shell/linux/canvas_cairo.hpp"
#include "shell/vector_image.hpp"

namespace kp::shell {

SvgLoadResult load_svg(std::span<const unsigned char> bytes) {
#if KESTRELPIX_SVG_BUILTIN
  return load_svg_builtin(bytes);
#else
  return load_svg_librsvg(bytes);
#endif
}

namespace {

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
// Premultiplied ARGB32, the key's box rounded out to whole pixels.
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

using Cache = VectorImageCache<std::unique_ptr<LoadedSvg>, SurfacePtr>;

Cache& cache() {
  static Cache documents([](std::span<const unsigned char> bytes) -> std::expected<Cache::Read, std::string> {
    auto loaded = load_svg(bytes);
    if (!loaded) return std::unexpected(loaded.error());
    const Size size = (*loaded)->size();
    return Cache::Read{std::move(*loaded), size};
  });
  return documents;
}

// Where `bounds` lands in device pixels, where the context maps user space to device space by
// scaling and moving only; nullopt under a rotation or a skew, which an upright image cannot
// stand for.
std::optional<PicturePlace> device_place(cairo_t* cr, const Rect& bounds, ContentFit fit) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.yy <= 0) return std::nullopt;
  double x = bounds.x, y = bounds.y, width = bounds.width, height = bounds.height;
  cairo_user_to_device(cr, &x, &y);
  cairo_user_to_device_distance(cr, &width, &height);
  return picture_place(x, y, width, height, fit, static_cast<std::uintptr_t>(cairo_get_antialias(cr)));
}

std::expected<SurfacePtr, std::string> render_image(const LoadedSvg& document, const PictureKey& key) {
  const int width = static_cast<int>(std::ceil(key.offset_x + key.width));
  const int height = static_cast<int>(std::ceil(key.offset_y + key.height));
  SurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1), std::max(height, 1)));
  if (const cairo_status_t status = cairo_surface_status(image.get()); status != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(cairo_status_to_string(status));
  }
  cairo_t* cr = cairo_create(image.get());
  cairo_set_antialias(cr, static_cast<cairo_antialias_t>(key.context));
  auto drawn = draw_loaded_svg(cr, document,
                               Rect{static_cast<float>(key.offset_x), static_cast<float>(key.offset_y),
                                    static_cast<float>(key.width), static_cast<float>(key.height)},
                               key.fit);
  cairo_destroy(cr);
  if (!drawn) return std::unexpected(drawn.error());
  cairo_surface_flush(image.get());
  return image;
}

}  // namespace

std::expected<void, std::string> draw_loaded_svg(cairo_t* cr, const LoadedSvg& document, const Rect& bounds,
                                                 ContentFit fit) {
  const Size size = document.size();
  // A singular matrix would leave the caller's context in an error state for good.
  const auto placement = place_svg(size, bounds, fit);
  if (!placement) return {};

  cairo_save(cr);
  cairo_rectangle(cr, bounds.x, bounds.y, bounds.width, bounds.height);
  cairo_clip(cr);
  cairo_translate(cr, placement->x, placement->y);
  cairo_scale(cr, placement->scale_x, placement->scale_y);
  auto drawn = document.render(cr, size);
  cairo_restore(cr);
  return drawn;
}

Size svg_intrinsic_size(std::span<const unsigned char> document) { return cache().size(document); }

void draw_svg(cairo_t* cr, std::span<const unsigned char> bytes, const Rect& bounds, ContentFit fit) {
  if (bounds.width <= 0 || bounds.height <= 0) {
    cache().size(bytes);  // read (and a bad one logged) all the same
    return;
  }
  const std::optional<PicturePlace> place = device_place(cr, bounds, fit);
  cache().draw(
      bytes, place ? std::optional(place->key) : std::nullopt,
      [&](std::unique_ptr<LoadedSvg>& loaded) { return draw_loaded_svg(cr, *loaded, bounds, fit); },
      [](std::unique_ptr<LoadedSvg>& loaded, const PictureKey& key) { return render_image(*loaded, key); },
      [&](const SurfacePtr& image) {
        // Whole device pixels, so the image is copied, not resampled; the caller's clip still holds.
        cairo_save(cr);
        cairo_identity_matrix(cr);
        cairo_set_source_surface(cr, image.get(), place->whole_x, place->whole_y);
        cairo_paint(cr);
        cairo_restore(cr);
      });
}

}  // namespace kp::shell
