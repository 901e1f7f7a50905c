// Reading a PNG's signature and header chunk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>

namespace kp::assets::testing {

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = 0;
  int compression = 0;
  int filter = 0;
  int interlace = 0;
};

inline std::uint32_t big_endian32(std::span<const unsigned char> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

// The header of a PNG file: the signature, then IHDR as the first chunk. Empty if either is off.
inline std::optional<PngHeader> read_png_header(std::span<const unsigned char> png) {
  static constexpr unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 33 || !std::equal(std::begin(signature), std::end(signature), png.begin())) {
    return std::nullopt;
  }
  if (big_endian32(png, 8) != 13 || std::string(png.begin() + 12, png.begin() + 16) != "IHDR") {
    return std::nullopt;
  }
  return PngHeader{big_endian32(png, 16), big_endian32(png, 20), png[24], png[25], png[26], png[27], png[28]};
}

// True when the data ends with an empty IEND chunk: the PNG was not cut short or padded.
inline bool ends_with_iend(std::span<const unsigned char> png) {
  static constexpr unsigned char iend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  return png.size() >= sizeof iend && std::equal(std::begin(iend), std::end(iend), png.end() - sizeof iend);
}

}  // namespace kp::assets::testing
