// Picture decoding through gdk-pixbuf (loaded with librsvg anyway), which recognises the format
// from the first bytes. Its icon reader refuses the PNG images that today's Windows icons hold
// ("compressed icons"), so such an icon's first image is handed to it on its own.
#include "assets/icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace kp::assets {
namespace {

constexpr std::array<unsigned char, 8> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t little_endian(std::span<const unsigned char> bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[at + i];
  return value;
}

// The first image of a Windows icon when it is a PNG that lies wholly inside the bytes; else
// the bytes as they are, for the decoder to recognise (or refuse) as a whole.
std::span<const unsigned char> picture_inside(std::span<const unsigned char> bytes) {
  constexpr std::size_t header = 6, entry = 16;
  if (bytes.size() < header + entry || little_endian(bytes, 0, 2) != 0 || little_endian(bytes, 2, 2) != 1 ||
      little_endian(bytes, 4, 2) == 0) {
    return bytes;
  }
  const std::uint32_t size = little_endian(bytes, header + 8, 4);
  const std::uint32_t offset = little_endian(bytes, header + 12, 4);
  if (offset > bytes.size() || size > bytes.size() - offset || size < png_signature.size()) return bytes;
  const auto image = bytes.subspan(offset, size);
  return std::ranges::equal(image.first(png_signature.size()), png_signature) ? image : bytes;
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

std::string failure_text(std::string text, GError* error) {
  if (error != nullptr) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return text;
}

}  // namespace

std::expected<DecodedIcon, std::string> decode_image_rgba(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return std::unexpected(std::string("no image data"));
  const auto picture = picture_inside(bytes);
  if (picture.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(fmt::format("image data of {} bytes is too large", picture.size()));
  }
  Owned<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), picture.data(), picture.size(), &error) != FALSE;
  // Closed in every case: the loader wants it, and a short picture only shows up here.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr) != FALSE;
  if (!written || !closed) return std::unexpected(failure_text("cannot decode the image", error));
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (decoded == nullptr) return std::unexpected(std::string("cannot decode the image"));
  const GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader.get());
  const std::string format_name = format != nullptr ? gdk_pixbuf_format_get_name(const_cast<GdkPixbufFormat*>(format)) : "image";

  // 8-bit RGB with alpha, whatever the picture held.
  Owned<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8 || gdk_pixbuf_get_n_channels(rgba.get()) != 4) {
    return std::unexpected(fmt::format("cannot convert the {} image to 8-bit RGBA", format_name));
  }
  const int width = gdk_pixbuf_get_width(rgba.get());
  const int height = gdk_pixbuf_get_height(rgba.get());
  if (width <= 0 || height <= 0 || width > INT_MAX / 4 || height > INT_MAX / 4) {
    return std::unexpected(fmt::format("the {} image has an unusable size {}x{}", format_name, width, height));
  }
  const auto row_bytes = static_cast<std::size_t>(width) * 4;
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba.get()));
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  DecodedIcon icon{width, height, std::vector<unsigned char>(row_bytes * static_cast<std::size_t>(height))};
  // Rows from the top, R G B A in memory order, straight alpha: the pixbuf's own layout.
  for (int row = 0; row < height; ++row) {
    std::memcpy(icon.rgba.data() + row_bytes * static_cast<std::size_t>(row), pixels + stride * static_cast<std::size_t>(row), row_bytes);
  }
  return icon;
}

}  // namespace kp::assets
