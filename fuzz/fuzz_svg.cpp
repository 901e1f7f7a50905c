// The built-in SVG reader. Embedded pictures decode to a small fixed bitmap, so the reader's own
// handling of them is fuzzed rather than a PNG decoder.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "svg/svg_document.hpp"

namespace {

std::expected<kp::builtin_svg::Bitmap, std::string> fixed_picture(std::span<const unsigned char> png) {
  if (png.empty()) return std::unexpected(std::string("no picture"));
  kp::builtin_svg::Bitmap bitmap;
  bitmap.width = 2;
  bitmap.height = 2;
  bitmap.bgra.assign(16, png[0]);
  return bitmap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto document = kp::builtin_svg::parse_document(std::span(data, size), fixed_picture)) {
    (void)kp::builtin_svg::intrinsic_size(*document);
  }
  return 0;
}
