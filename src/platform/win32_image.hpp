// Pictures decoded by Windows' own decoders (WIC), which recognise the format from the first
// bytes: PNG, a Windows icon holding a PNG or bitmap image, BMP, ... No decoder of our own.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kp::platform::win32 {

enum class PixelLayout {
  Rgba,               // straight alpha, red first (what a window icon is built from)
  PremultipliedBgra,  // what Direct2D bitmaps and cairo image surfaces hold
};

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // rows from the top, 4 bytes per pixel, no padding
};

// The first frame of the picture in `bytes`; either side at most `max_side` pixels, so that a
// hostile picture cannot ask for unbounded memory.
std::expected<DecodedImage, std::string> decode_image(std::span<const unsigned char> bytes, PixelLayout layout,
                                                      int max_side = 8192);

}  // namespace kp::platform::win32
