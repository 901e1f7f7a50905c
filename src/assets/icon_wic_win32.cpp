// Picture decoding on Windows: the system's own decoders (WIC) read a Windows icon holding a PNG
// image as well as the plain formats.
#include "assets/icon.hpp"

#include "platform/win32_image.hpp"

namespace kp::assets {

std::expected<DecodedIcon, std::string> decode_image_rgba(std::span<const unsigned char> bytes) {
  auto decoded = platform::win32::decode_image(bytes, platform::win32::PixelLayout::Rgba);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return DecodedIcon{decoded->width, decoded->height, std::move(decoded->pixels)};
}

}  // namespace kp::assets
