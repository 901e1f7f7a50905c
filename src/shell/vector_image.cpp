#include "shell/vector_image.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <librsvg/rsvg.h>

#include "diagnostics/log.hpp"

namespace kp::shell {

namespace {

struct Document {
  RsvgHandle* handle = nullptr;  // null: the bytes are not a document librsvg can read
  Size size;
  bool draw_failure_logged = false;  // one warning per document, not one per frame
};

// Handles are never released: documents live for the program's life, like their bytes.
// librsvg handles are not thread-safe, so every use goes through this lock.
std::mutex cache_lock;
std::map<std::pair<const unsigned char*, std::size_t>, Document> cache;

Size intrinsic_size(RsvgHandle* handle) {
  double width = 0, height = 0;
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) && width > 0 && height > 0) {
    return {static_cast<float>(width), static_cast<float>(height)};
  }
  gboolean has_viewbox = FALSE;
  RsvgRectangle viewbox{};
  rsvg_handle_get_intrinsic_dimensions(handle, nullptr, nullptr, nullptr, nullptr, &has_viewbox, &viewbox);
  if (has_viewbox && viewbox.width > 0 && viewbox.height > 0) {
    return {static_cast<float>(viewbox.width), static_cast<float>(viewbox.height)};
  }
  return {100, 100};  // neither a size nor a view box: a conventional default
}

// Under cache_lock.
Document& document_for(std::span<const unsigned char> bytes) {
  const auto key = std::make_pair(bytes.data(), bytes.size());
  if (auto found = cache.find(key); found != cache.end()) return found->second;

  Document document;
  GError* error = nullptr;
  document.handle = rsvg_handle_new_from_data(bytes.data(), bytes.size(), &error);
  if (document.handle == nullptr) {
    log::warn("shell", std::string("an SVG document could not be read: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
  } else {
    rsvg_handle_set_dpi(document.handle, 96.0);
    document.size = intrinsic_size(document.handle);
  }
  return cache.emplace(key, document).first->second;
}

}  // namespace

Size svg_intrinsic_size(std::span<const unsigned char> document) {
  std::lock_guard guard(cache_lock);
  return document_for(document).size;
}

void draw_svg(cairo_t* cr, std::span<const unsigned char> bytes, const Rect& bounds, ContentFit fit) {
  std::lock_guard guard(cache_lock);
  Document& document = document_for(bytes);
  if (document.handle == nullptr || bounds.width <= 0 || bounds.height <= 0) return;

  double scale_x = bounds.width / document.size.width;
  double scale_y = bounds.height / document.size.height;
  double x = bounds.x, y = bounds.y;
  if (fit == ContentFit::Contain) {
    scale_x = scale_y = std::min(scale_x, scale_y);
    x += (bounds.width - document.size.width * scale_x) / 2;
    y += (bounds.height - document.size.height * scale_y) / 2;
  }

  cairo_save(cr);
  cairo_rectangle(cr, bounds.x, bounds.y, bounds.width, bounds.height);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  // librsvg keeps the aspect ratio inside a viewport, so stretching happens in the context's
  // matrix and the document is rendered into its own viewport.
  cairo_scale(cr, scale_x, scale_y);
  const RsvgRectangle viewport{0, 0, document.size.width, document.size.height};
  GError* error = nullptr;
  if (!rsvg_handle_render_document(document.handle, cr, &viewport, &error) && !document.draw_failure_logged) {
    document.draw_failure_logged = true;
    log::warn("shell", std::string("an SVG document could not be drawn: ") + (error ? error->message : "unknown error"));
  }
  if (error) g_error_free(error);
  cairo_restore(cr);
}

}  // namespace kp::shell
