// Turning a picture into the window icon on Linux (the Windows window loads its icon resource):
// decoding it to 8-bit RGBA and checking that the pixel block matches its size before anything
// hands it to the window.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kp::assets {

struct DecodedIcon {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;  // rows from the top, 4 bytes per pixel, straight alpha
};

// Decodes any picture the image decoder recognises from its first bytes (a Windows icon holding
// a PNG or bitmap image, PNG, BMP, ...) into 8-bit RGBA. An icon file yields its first image.
std::expected<DecodedIcon, std::string> decode_image_rgba(std::span<const unsigned char> bytes);

// Builds the window icon from RGBA pixels. The byte count must be a multiple of 4 and equal
// width * height * 4; the error text names the mismatch.
std::expected<DecodedIcon, std::string> make_window_icon(int width, int height,
                                                         std::vector<unsigned char> rgba);

}  // namespace kp::assets
