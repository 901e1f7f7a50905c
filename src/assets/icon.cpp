// The window icon built from decoded pixels (icon_pixbuf.cpp decodes them).
#include "assets/icon.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace kp::assets {

// The first of three checks to fail picks the error text; only a block that passes them all is
// moved into the result.
std::expected<DecodedIcon, std::string> make_window_icon(int width, int height,
                                                         std::vector<unsigned char> rgba) {
  if (rgba.size() % 4 != 0) {
    return std::unexpected(
        fmt::format("icon pixel data has {} bytes, which is not a multiple of 4 (RGBA)", rgba.size()));
  }
  // Must precede the unsigned casts below, which would turn -1 into 4294967295.
  if (width <= 0 || height <= 0) {
    return std::unexpected(fmt::format("icon size {}x{} is not a picture", width, height));
  }
  // Widened to 64 bits before multiplying: 65536 x 65536 x 4 is 2^34, which in 32 bits would wrap
  // to 0 and match an empty block.
  const std::uint64_t expected = std::uint64_t{static_cast<unsigned>(width)} * static_cast<unsigned>(height) * 4;
  if (rgba.size() != expected) {
    return std::unexpected(fmt::format("icon of {}x{} needs {} bytes of RGBA ({} pixels), but has {} ({} pixels)",
                                       width, height, expected, expected / 4, rgba.size(), rgba.size() / 4));
  }
  return DecodedIcon{width, height, std::move(rgba)};
}

}  // namespace kp::assets
