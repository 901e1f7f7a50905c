// PNG images decoded by the platform's WIC decoder (platform/win32_image.*), for the Windows
// build. The reader has checked the PNG signature and bounded the size from the header already.
#include "platform/win32_image.hpp"
#include "shell/win32/builtin_svg_direct2d_win32.hpp"

#include <utility>

namespace kp::builtin_svg {

std::expected<Bitmap, std::string> decode_png_wic(std::span<const unsigned char> png) {
  auto decoded = platform::win32::decode_image(png, platform::win32::PixelLayout::PremultipliedBgra);
  if (!decoded) return std::unexpected("WIC: " + decoded.error());
  Bitmap bitmap;
  bitmap.width = decoded->width;
  bitmap.height = decoded->height;
  bitmap.bgra = std::move(decoded->pixels);
  bitmap.opaque = true;
  for (std::size_t i = 3; i < bitmap.bgra.size() && bitmap.opaque; i += 4) bitmap.opaque = bitmap.bgra[i] == 0xFF;
  return bitmap;
}

}  // namespace kp::builtin_svg
