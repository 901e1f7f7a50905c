#include "shell/vector_image.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "diagnostics/log.hpp"
#include "shell/svg_backend.hpp"

namespace kp::shell {

namespace {

SvgLoadResult load_svg(std::span<const unsigned char> bytes) {
#if KESTRELPIX_SVG_BUILTIN
  return load_svg_builtin(bytes);
#else
  return load_svg_librsvg(bytes);
#endif
}

struct Document {
  std::unique_ptr<LoadedSvg> loaded;  // null: the bytes are not a document the backend can read
  bool draw_failure_logged = false;   // one warning per document, not one per frame
};

// Documents are never released: they live for the program's life, like their bytes. Loaded
// documents are not thread-safe, so every use goes through this lock.
std::mutex cache_lock;
std::map<std::pair<const unsigned char*, std::size_t>, Document> cache;

// Under cache_lock.
Document& document_for(std::span<const unsigned char> bytes) {
  const auto key = std::make_pair(bytes.data(), bytes.size());
  if (auto found = cache.find(key); found != cache.end()) return found->second;

  Document document;
  if (auto loaded = load_svg(bytes)) {
    document.loaded = std::move(*loaded);
  } else {
    log::warn("shell", "an SVG document could not be read: " + loaded.error());
  }
  return cache.emplace(key, std::move(document)).first->second;
}

}  // namespace

std::expected<void, std::string> draw_loaded_svg(cairo_t* cr, const LoadedSvg& document, const Rect& bounds,
                                                 ContentFit fit) {
  const Size size = document.size();
  if (bounds.width <= 0 || bounds.height <= 0 || size.width <= 0 || size.height <= 0) return {};
  double scale_x = bounds.width / size.width;
  double scale_y = bounds.height / size.height;
  double x = bounds.x, y = bounds.y;
  if (fit == ContentFit::Contain) {
    scale_x = scale_y = std::min(scale_x, scale_y);
    x += (bounds.width - size.width * scale_x) / 2;
    y += (bounds.height - size.height * scale_y) / 2;
  }
  // A singular matrix would leave the caller's context in an error state for good.
  if (!(std::isfinite(scale_x) && std::isfinite(scale_y) && scale_x > 0 && scale_y > 0)) return {};

  cairo_save(cr);
  cairo_rectangle(cr, bounds.x, bounds.y, bounds.width, bounds.height);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  // librsvg keeps the aspect ratio inside a viewport, so stretching happens in the context's
  // matrix and the document is rendered into its own viewport.
  cairo_scale(cr, scale_x, scale_y);
  auto drawn = document.render(cr, size);
  cairo_restore(cr);
  return drawn;
}

Size svg_intrinsic_size(std::span<const unsigned char> bytes) {
  std::lock_guard guard(cache_lock);
  const Document& document = document_for(bytes);
  return document.loaded ? document.loaded->size() : Size{};
}

void draw_svg(cairo_t* cr, std::span<const unsigned char> bytes, const Rect& bounds, ContentFit fit) {
  std::lock_guard guard(cache_lock);
  Document& document = document_for(bytes);
  if (!document.loaded) return;
  if (auto drawn = draw_loaded_svg(cr, *document.loaded, bounds, fit); !drawn && !document.draw_failure_logged) {
    document.draw_failure_logged = true;
    log::warn("shell", "an SVG document could not be drawn: " + drawn.error());
  }
}

}  // namespace kp::shell
