#include "shell/vector_image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A rectangle of device pixels on a 32-bit image surface that cairo draws on.
struct PixelBlock {
  unsigned char* data = nullptr;
  int stride = 0;
  int x = 0, y = 0, width = 0, height = 0;

  std::vector<std::uint32_t> read() const {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) std::memcpy(&pixels[row_start(row)], at(row), row_bytes());
    return pixels;
  }
  bool holds(const std::vector<std::uint32_t>& pixels) const {
    for (int row = 0; row < height; ++row) {
      if (std::memcmp(&pixels[row_start(row)], at(row), row_bytes()) != 0) return false;
    }
    return true;
  }
  void write(const std::vector<std::uint32_t>& pixels) const {
    for (int row = 0; row < height; ++row) std::memcpy(at(row), &pixels[row_start(row)], row_bytes());
  }

 private:
  std::size_t row_start(int row) const { return static_cast<std::size_t>(row) * static_cast<std::size_t>(width); }
  std::size_t row_bytes() const { return static_cast<std::size_t>(width) * sizeof(std::uint32_t); }
  unsigned char* at(int row) const {
    return data + static_cast<std::ptrdiff_t>(y + row) * stride + static_cast<std::ptrdiff_t>(x) * 4;
  }
};

// Everything besides the pixels underneath that decides what a drawing does to its target.
struct DrawKey {
  std::array<double, 6> matrix{};
  Rect bounds;
  ContentFit fit = ContentFit::Contain;
  cairo_antialias_t antialias = CAIRO_ANTIALIAS_DEFAULT;
  cairo_operator_t op = CAIRO_OPERATOR_OVER;
  cairo_format_t format = CAIRO_FORMAT_ARGB32;
  std::vector<double> clip;  // the clip's rectangles, device space
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DrawKey&) const = default;
};

// The last drawing of a document: the pixels it found and the pixels it left. Drawing is
// deterministic, so the same key over the same pixels gives the same result, which is copied
// instead of rendered. A progress screen redraws up to 60 times a second, and rendering the
// logo resamples its embedded picture each time.
struct Memo {
  DrawKey key;
  std::vector<std::uint32_t> before, after;
};

// A document's loaded form holds its embedded pictures decoded (4 MB for the logo's), so it is
// kept only while drawings need it: a drawing served from the memo drops it, and the next
// drawing that has to render loads the bytes again.
struct Document {
  std::span<const unsigned char> bytes;
  bool readable = false;  // the backend could read the bytes
  Size size;
  std::unique_ptr<LoadedSvg> loaded;
  bool draw_failure_logged = false;  // one warning per document, not one per frame
  std::optional<Memo> memo;
};

// Documents stay listed for the program's life, like their bytes. Loaded documents are not
// thread-safe, so every use goes through this lock.
std::mutex cache_lock;
std::map<std::pair<const unsigned char*, std::size_t>, Document> cache;

// Under cache_lock.
Document& document_for(std::span<const unsigned char> bytes) {
  const auto key = std::make_pair(bytes.data(), bytes.size());
  if (auto found = cache.find(key); found != cache.end()) return found->second;

  Document document;
  document.bytes = bytes;
  if (auto loaded = load_svg(bytes)) {
    document.loaded = std::move(*loaded);
    document.readable = true;
    document.size = document.loaded->size();
  } else {
    log::warn("shell", "an SVG document could not be read: " + loaded.error());
  }
  return cache.emplace(key, std::move(document)).first->second;
}

void render(cairo_t* cr, Document& document, const Rect& bounds, ContentFit fit) {
  if (!document.loaded) {
    if (auto loaded = load_svg(document.bytes)) document.loaded = std::move(*loaded);
  }
  if (!document.loaded) return;
  if (auto drawn = draw_loaded_svg(cr, *document.loaded, bounds, fit); !drawn && !document.draw_failure_logged) {
    document.draw_failure_logged = true;
    log::warn("shell", "an SVG document could not be drawn: " + drawn.error());
  }
}

// The device pixels a drawing in `bounds` can touch (it is clipped to them) and what else
// decides its result; nullopt when the target is not a plain 32-bit image surface.
std::optional<std::pair<DrawKey, PixelBlock>> drawing_target(cairo_t* cr, const Rect& bounds, ContentFit fit) {
  cairo_surface_t* surface = cairo_get_target(cr);
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return std::nullopt;
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return std::nullopt;
  double offset_x = 0, offset_y = 0, scale_x = 1, scale_y = 1;
  cairo_surface_get_device_offset(surface, &offset_x, &offset_y);
  cairo_surface_get_device_scale(surface, &scale_x, &scale_y);
  if (offset_x != 0 || offset_y != 0 || scale_x != 1 || scale_y != 1) return std::nullopt;

  cairo_rectangle_list_t* clips = cairo_copy_clip_rectangle_list(cr);
  const bool rectangular = clips->status == CAIRO_STATUS_SUCCESS;
  DrawKey key;
  for (int i = 0; rectangular && i < clips->num_rectangles; ++i) {
    double cx = clips->rectangles[i].x, cy = clips->rectangles[i].y;
    double cw = clips->rectangles[i].width, ch = clips->rectangles[i].height;
    cairo_user_to_device(cr, &cx, &cy);
    cairo_user_to_device_distance(cr, &cw, &ch);
    key.clip.insert(key.clip.end(), {cx, cy, cw, ch});
  }
  cairo_rectangle_list_destroy(clips);
  if (!rectangular) return std::nullopt;

  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  key.matrix = {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
  key.bounds = bounds;
  key.fit = fit;
  key.antialias = cairo_get_antialias(cr);
  key.op = cairo_get_operator(cr);
  key.format = format;

  // The device box around the bounds' four corners, on the surface.
  double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
  for (auto [ux, uy] : {std::pair{bounds.x, bounds.y}, {bounds.x + bounds.width, bounds.y},
                        {bounds.x, bounds.y + bounds.height}, {bounds.x + bounds.width, bounds.y + bounds.height}}) {
    double dx = ux, dy = uy;
    cairo_user_to_device(cr, &dx, &dy);
    left = std::min(left, dx), top = std::min(top, dy), right = std::max(right, dx), bottom = std::max(bottom, dy);
  }
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  key.x = std::clamp(static_cast<int>(std::floor(left)), 0, width);
  key.y = std::clamp(static_cast<int>(std::floor(top)), 0, height);
  key.width = std::clamp(static_cast<int>(std::ceil(right)), 0, width) - key.x;
  key.height = std::clamp(static_cast<int>(std::ceil(bottom)), 0, height) - key.y;
  if (key.width <= 0 || key.height <= 0) return std::nullopt;

  cairo_surface_flush(surface);
  const PixelBlock block{cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface),
                         key.x, key.y, key.width, key.height};
  return std::pair{std::move(key), block};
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

Size svg_intrinsic_size(std::span<const unsigned char> document) {
  std::lock_guard guard(cache_lock);
  return document_for(document).size;
}

void draw_svg(cairo_t* cr, std::span<const unsigned char> bytes, const Rect& bounds, ContentFit fit) {
  std::lock_guard guard(cache_lock);
  Document& document = document_for(bytes);
  if (!document.readable || bounds.width <= 0 || bounds.height <= 0) return;

  const std::optional<std::pair<DrawKey, PixelBlock>> target = drawing_target(cr, bounds, fit);
  if (!target) {
    render(cr, document, bounds, fit);
    return;
  }
  const auto& [key, block] = *target;
  if (document.memo && document.memo->key == key && block.holds(document.memo->before)) {
    block.write(document.memo->after);
    cairo_surface_mark_dirty_rectangle(cairo_get_target(cr), block.x, block.y, block.width, block.height);
    document.loaded.reset();
    return;
  }
  std::vector<std::uint32_t> before = block.read();
  render(cr, document, bounds, fit);
  cairo_surface_flush(cairo_get_target(cr));
  document.memo = Memo{key, std::move(before), block.read()};
}

}  // namespace kp::shell
