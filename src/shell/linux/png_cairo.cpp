// PNG images decoded with cairo's reader (libpng underneath), for the builds that draw with cairo.
#include <bit>
#include <cstring>
#include <memory>

#include <cairo.h>

#include "shell/linux/builtin_svg_cairo.hpp"

namespace kp::builtin_svg {

namespace {

// cairo's ARGB32 is a native-endian word: blue, green, red, alpha in memory only on these.
static_assert(std::endian::native == std::endian::little);

struct PngReader {
  std::span<const unsigned char> bytes;
  std::size_t offset = 0;

  static cairo_status_t read(void* closure, unsigned char* data, unsigned int length) {
    auto* self = static_cast<PngReader*>(closure);
    if (self->bytes.size() - self->offset < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, self->bytes.data() + self->offset, length);
    self->offset += length;
    return CAIRO_STATUS_SUCCESS;
  }
};

}  // namespace

std::expected<Bitmap, std::string> decode_png_cairo(std::span<const unsigned char> png) {
  PngReader reader{png};
  const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create_from_png_stream(&PngReader::read, &reader), &cairo_surface_destroy);
  if (const cairo_status_t status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(cairo_status_to_string(status));
  }
  cairo_surface_flush(surface.get());
  const cairo_format_t format = cairo_image_surface_get_format(surface.get());
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return std::unexpected("an unexpected pixel format");
  Bitmap bitmap;
  bitmap.width = cairo_image_surface_get_width(surface.get());
  bitmap.height = cairo_image_surface_get_height(surface.get());
  bitmap.opaque = format == CAIRO_FORMAT_RGB24;
  const auto row = static_cast<std::size_t>(bitmap.width) * 4;
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  bitmap.bgra.resize(row * static_cast<std::size_t>(bitmap.height));
  for (std::size_t y = 0; y < static_cast<std::size_t>(bitmap.height); ++y) {
    std::memcpy(bitmap.bgra.data() + y * row, data + y * stride, row);
  }
  // RGB24 leaves the fourth byte undefined; the agreed form says opaque.
  if (bitmap.opaque) {
    for (std::size_t i = 3; i < bitmap.bgra.size(); i += 4) bitmap.bgra[i] = 0xFF;
  }
  return bitmap;
}

}  // namespace kp::builtin_svg
