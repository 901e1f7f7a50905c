#include "shell/vector_image.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "diagnostics/log.hpp"
#include "shell/canvas_cairo.hpp"
#include "shell/svg_backend.hpp"
#include "shell/svg_fit.hpp"

namespace kp::shell {

SvgLoadResult load_svg(std::span<const unsigned char> bytes) {
#if KESTRELPIX_SVG_BUILTIN
  return load_svg_builtin(bytes);
#else
  return load_svg_librsvg(bytes);
#endif
}

namespace {

// What a rendered image was drawn for: its box in device pixels (the fraction of a pixel at its
// origin included, so an image painted at whole pixels lands where a direct drawing would) and
// what else decides its pixels.
struct RenderKey {
  double offset_x = 0, offset_y = 0;  // the box's origin within its first device pixel
  double width = 0, height = 0;       // the box in device pixels
  ContentFit fit = ContentFit::Contain;
  cairo_antialias_t antialias = CAIRO_ANTIALIAS_DEFAULT;
  bool operator==(const RenderKey&) const = default;
};

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// A document rendered once at one device size. Painting it is a copy, where rendering the
// logo resamples its embedded 1000 × 1000 picture; a progress screen redraws up to 60 times a
// second, and only a new display scale or a new size renders again.
struct Rendered {
  RenderKey key;
  SurfacePtr image;  // premultiplied ARGB32, the key's box rounded out to whole pixels
};

// A document's loaded form holds its embedded pictures decoded (4 MB for the logo's), so it is
// dropped as soon as a rendering is made; the next size loads the bytes again.
struct Document {
  std::span<const unsigned char> bytes;
  bool readable = false;  // the backend could read the bytes
  Size size;
  std::unique_ptr<LoadedSvg> loaded;  // only from reading the bytes until the first rendering
  bool draw_failure_logged = false;   // one warning per document, not one per frame
  std::optional<Rendered> rendered;
};

// Documents stay listed for the program's life, like their bytes. Every use goes through this
// lock, as loaded documents are not thread-safe.
std::mutex cache_lock;
std::map<std::pair<const unsigned char*, std::size_t>, Document> cache;

// Under cache_lock.
Document& document_for(std::span<const unsigned char> bytes) {
  const auto key = std::make_pair(bytes.data(), bytes.size());
  if (auto found = cache.find(key); found != cache.end()) return found->second;

  Document document;
  document.bytes = bytes;
  if (auto loaded = load_svg(bytes)) {
    document.readable = true;
    document.size = (*loaded)->size();
    document.loaded = std::move(*loaded);  // kept for the first rendering: one parse, not two
  } else {
    log::warn("shell", "an SVG document could not be read: " + loaded.error());
  }
  return cache.emplace(key, std::move(document)).first->second;
}

// Loads the document (unless it still is), draws it and lets the loaded form go.
void render(cairo_t* cr, Document& document, const Rect& bounds, ContentFit fit) {
  std::unique_ptr<LoadedSvg> loaded = std::move(document.loaded);
  if (!loaded) {
    auto read = load_svg(document.bytes);
    if (!read) return;
    loaded = std::move(*read);
  }
  if (auto drawn = draw_loaded_svg(cr, *loaded, bounds, fit); !drawn && !document.draw_failure_logged) {
    document.draw_failure_logged = true;
    log::warn("shell", "an SVG document could not be drawn: " + drawn.error());
  }
}

// The device box of `bounds` where the context maps user space to device space by scaling and
// moving only; nullopt under a rotation or a skew, which an upright image cannot stand for.
std::optional<std::pair<RenderKey, std::pair<double, double>>> device_box(cairo_t* cr, const Rect& bounds,
                                                                          ContentFit fit) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.yy <= 0) return std::nullopt;
  double x = bounds.x, y = bounds.y, width = bounds.width, height = bounds.height;
  cairo_user_to_device(cr, &x, &y);
  cairo_user_to_device_distance(cr, &width, &height);
  const double whole_x = std::floor(x), whole_y = std::floor(y);
  // A box too large to be a picture on a screen is drawn directly rather than held in memory.
  if (!(std::isfinite(x) && std::isfinite(y) && width * height < 4096.0 * 4096.0)) return std::nullopt;
  RenderKey key{x - whole_x, y - whole_y, width, height, fit, cairo_get_antialias(cr)};
  return std::pair{key, std::pair{whole_x, whole_y}};
}

std::optional<Rendered> render_image(Document& document, const RenderKey& key) {
  const int width = static_cast<int>(std::ceil(key.offset_x + key.width));
  const int height = static_cast<int>(std::ceil(key.offset_y + key.height));
  SurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1), std::max(height, 1)));
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  cairo_t* cr = cairo_create(image.get());
  cairo_set_antialias(cr, key.antialias);
  render(cr, document, Rect{static_cast<float>(key.offset_x), static_cast<float>(key.offset_y),
                            static_cast<float>(key.width), static_cast<float>(key.height)},
         key.fit);
  cairo_destroy(cr);
  cairo_surface_flush(image.get());
  return Rendered{key, std::move(image)};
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

Size svg_intrinsic_size(std::span<const unsigned char> document) {
  std::lock_guard guard(cache_lock);
  return document_for(document).size;
}

void draw_svg(cairo_t* cr, std::span<const unsigned char> bytes, const Rect& bounds, ContentFit fit) {
  std::lock_guard guard(cache_lock);
  Document& document = document_for(bytes);
  if (!document.readable || bounds.width <= 0 || bounds.height <= 0) return;

  const auto box = device_box(cr, bounds, fit);
  if (!box) {
    render(cr, document, bounds, fit);
    return;
  }
  const auto& [key, origin] = *box;
  if (!document.rendered || document.rendered->key != key) {
    document.rendered.reset();  // one rendering at a time: the old size's goes first
    document.rendered = render_image(document, key);
    if (!document.rendered) {
      render(cr, document, bounds, fit);
      return;
    }
  }
  // Whole device pixels, so the image is copied, not resampled; the caller's clip still holds.
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, document.rendered->image.get(), origin.first, origin.second);
  cairo_paint(cr);
  cairo_restore(cr);
}

}  // namespace kp::shell
