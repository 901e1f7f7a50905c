// An SVG document of the subset the built-in renderers draw, read into plain values:
// the root's size and view box, and the filled paths and embedded PNG images, with the patterns
// their fills refer to. Anything outside the subset is refused with a message that names it:
// other elements that draw, strokes, gradients, text, style sheets, external references,
// images that are not embedded PNGs, malformed values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "svg/svg_path.hpp"
#include "svg/svg_values.hpp"

namespace kp::builtin_svg {

// Bounds on what a document may ask for, so a hostile one cannot exhaust memory.
struct Limits {
  std::size_t document_bytes = 16 << 20;
  std::size_t elements = 10'000;
  std::size_t depth = 32;
  std::size_t path_segments = max_path_segments;  // all paths together
  std::size_t images = 16;
  int image_side = 8192;                             // pixels, either side of one image
  std::size_t image_pixels = std::size_t{32} << 20;  // all images together
};

enum class Units : std::uint8_t { UserSpaceOnUse, ObjectBoundingBox };
enum class FillRule : std::uint8_t { NonZero, EvenOdd };

struct NoPaint {};
struct PatternPaint {
  std::size_t pattern;  // index into Document::patterns
};
using Paint = std::variant<NoPaint, Rgb, PatternPaint>;

struct Shape {
  PathData path;
  Matrix transform;
  Paint fill;
  FillRule fill_rule = FillRule::NonZero;
  double fill_opacity = 1;
  double opacity = 1;
};

// A decoded picture, whichever system decoded it: premultiplied alpha, 4 bytes a pixel in the
// order blue, green, red, alpha (cairo's ARGB32 on a little-endian machine, WIC's and Direct2D's
// 32bppPBGRA), rows top to bottom with no padding.
struct Bitmap {
  int width = 0, height = 0;
  bool opaque = false;  // every alpha is 255: the source had no transparency
  std::vector<std::uint8_t> bgra;
};

// Shared between the documents' copies.
using Pixels = std::shared_ptr<const Bitmap>;

// Decodes a whole PNG file with the system's decoder: cairo's on Linux, WIC on Windows (each
// backend of the shell has one beside its renderer); the reader never parses PNG itself.
using PngDecoder = std::expected<Bitmap, std::string> (*)(std::span<const unsigned char> png);

struct Picture {
  Pixels pixels;
  Box place;  // x, y, width, height in user units
  AspectRatio aspect;
  Matrix transform;
  double opacity = 1;
};

using Item = std::variant<Shape, Picture>;

struct Pattern {
  Units tile_units = Units::ObjectBoundingBox;
  Units content_units = Units::UserSpaceOnUse;
  Box tile;  // in tile_units: fractions of the bounding box, or user units
  Matrix transform;
  std::optional<Box> view_box;
  AspectRatio aspect;
  std::vector<Item> content;  // solid fills and pictures only
};

struct Document {
  std::optional<double> width, height;  // absolute sizes only; a percentage leaves them unset
  std::optional<Box> view_box;
  AspectRatio aspect;
  double opacity = 1;
  std::vector<Item> items;
  std::vector<Pattern> patterns;
};

// Embedded pictures are decoded with `decode_png` once their header has passed the limits.
std::expected<Document, std::string> parse_document(std::span<const unsigned char> bytes, PngDecoder decode_png,
                                                    const Limits& limits = {});

// One tile of a pattern filling a shape whose bounding box is `box`, and the pixels it is drawn
// into once before it is repeated: the device's resolution (from the rows of `user_to_device`
// with the pattern's transform, as librsvg picks it), lowered for a tile too large to allocate.
struct PatternTile {
  Matrix content;       // content units to tile units, the tile's corner at the origin
  Matrix tile_to_user;  // the pattern's transform, the tile's corner moved to its place
  int pixels_wide = 0, pixels_high = 0;
  double kx = 1, ky = 1;  // tile units to the tile's pixels
};
// Empty when the pattern draws nothing: an empty tile or bounding box, a singular transform,
// less than a pixel.
std::optional<PatternTile> pattern_tile(const Pattern& pattern, const Box& box, const Matrix& user_to_device);

// The size a document asks to be drawn at: width and height when both are given, else the view
// box's size, else 100 by 100.
Box intrinsic_size(const Document& document);

}  // namespace kp::builtin_svg
