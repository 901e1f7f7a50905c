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

#include <librsvg/rsvg.h>

#include "diagnostics/log.hpp"

namespace kp::shell {

namespace {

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

struct HandleRelease {
  void operator()(RsvgHandle* handle) const { g_object_unref(handle); }
};
using Handle = std::unique_ptr<RsvgHandle, HandleRelease>;

// A document's parsed form holds its embedded pictures decoded (4 MB for the logo's), so it is
// kept only while drawings need it: a drawing served from the memo drops it, and the next
// drawing that has to render parses the bytes again.
struct Document {
  std::span<const unsigned char> bytes;
  bool readable = false;  // librsvg could parse the bytes
  Size size;
  Handle handle;
  bool draw_failure_logged = false;  // one warning per document, not one per frame
  std::optional<Memo> memo;
};

// Documents stay listed for the program's life, like their bytes.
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

Handle parse(std::span<const unsigned char> bytes, std::string* failure) {
  GError* error = nullptr;
  Handle handle(rsvg_handle_new_from_data(bytes.data(), bytes.size(), &error));
  if (handle == nullptr) {
    if (failure != nullptr) *failure = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return handle;
  }
  rsvg_handle_set_dpi(handle.get(), 96.0);
  return handle;
}

// Under cache_lock.
Document& document_for(std::span<const unsigned char> bytes) {
  const auto key = std::make_pair(bytes.data(), bytes.size());
  if (auto found = cache.find(key); found != cache.end()) return found->second;

  Document document;
  document.bytes = bytes;
  std::string failure;
  document.handle = parse(bytes, &failure);
  if (document.handle == nullptr) {
    log::warn("shell", "an SVG document could not be read: " + failure);
  } else {
    document.readable = true;
    document.size = intrinsic_size(document.handle.get());
  }
  return cache.emplace(key, std::move(document)).first->second;
}

void render(cairo_t* cr, Document& document, const Rect& bounds, ContentFit fit) {
  if (document.handle == nullptr) document.handle = parse(document.bytes, nullptr);
  if (document.handle == nullptr) return;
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
  if (!rsvg_handle_render_document(document.handle.get(), cr, &viewport, &error) && !document.draw_failure_logged) {
    document.draw_failure_logged = true;
    log::warn("shell", std::string("an SVG document could not be drawn: ") + (error ? error->message : "unknown error"));
  }
  if (error) g_error_free(error);
  cairo_restore(cr);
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
    document.handle.reset();
    return;
  }
  std::vector<std::uint32_t> before = block.read();
  render(cr, document, bounds, fit);
  cairo_surface_flush(cairo_get_target(cr));
  document.memo = Memo{key, std::move(before), block.read()};
}

}  // namespace kp::shell
