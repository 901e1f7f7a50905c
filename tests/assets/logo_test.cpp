// The logo document: its form, the picture it carries, and how the SVG renderer draws it.
#include "assets/assets.hpp"
#include "png_header.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <librsvg/rsvg.h>

#include <array>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kp::assets {
namespace {

// Nothing is copied: every tag and attribute cut from this view points into the bytes that
// logo_svg() refers to. Positions of such pieces can therefore be compared by pointer, as the
// pattern test does.
std::string_view logo_text() {
  const auto bytes = logo_svg();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The start tag that begins at the first occurrence of "<name", without its closing '>'.
std::string_view start_tag(std::string_view text, std::string_view name) {
  // This matches a prefix, so the name given must not also begin a longer element name that occurs
  // earlier. "path" and "pattern" don't clash, as they differ at the fourth letter.
  const auto begin = text.find(std::string("<") + std::string(name));
  if (begin == std::string_view::npos) return {};
  const auto end = text.find('>', begin);
  return end == std::string_view::npos ? std::string_view{} : text.substr(begin, end - begin);
}

// The value between the quotes, as a view into the tag. The key starts with a space, so asking for
// "width" can't hit the end of "stroke-width". An absent attribute and a missing closing quote
// both give nullopt, while an empty value gives an empty view.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  const auto at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const auto begin = at + key.size();
  const auto end = tag.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return tag.substr(begin, end - begin);
}

// Strict decoding: line breaks, spaces or a length that isn't a multiple of four give nullopt.
// Each four characters make 24 bits, then three bytes. "TWE=" has the values 19, 22 and 4 plus one
// padding, which gives 0x4d6100, and the last byte is dropped to leave "Ma".
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int padding = 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const bool last_group = i + 4 == text.size();
      // Padding counts only in the last two places of the last group, and a '=' in the third place
      // needs another after it. In "AB=C" the '=' falls through to value_of, which returns -1, so
      // the text is refused.
      if (c == '=' && last_group && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++padding;
        // The shift still happens for padding, so that the real bits end up in the same places as
        // in a full group.
        group <<= 6;
        continue;
      }
      const int v = value_of(c);
      if (v < 0 || padding > 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<unsigned char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<unsigned char>(group >> 8));
    if (padding < 1) out.push_back(static_cast<unsigned char>(group));
  }
  return out;
}

// Every user downloads the logo inside the program, whose release must stay under 1 MiB: the
// document is kept small (a palette picture), the picture still almost all of it.
TEST(LogoDocument, IsSmallAsciiTextEndingWithALineFeed) {
  const std::string_view text = logo_text();
  EXPECT_LE(text.size(), 120'000u);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::size_t not_ascii_text = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    not_ascii_text += !(byte == '\n' || (byte >= 0x20 && byte < 0x7f));
  }
  EXPECT_EQ(not_ascii_text, 0u);
}

TEST(LogoDocument, IsOnePathFilledWithAPatternHoldingA1000PixelPng) {
  const std::string_view text = logo_text();
  const std::string_view root = start_tag(text, "svg");
  EXPECT_EQ(attribute(root, "width"), "32");
  EXPECT_EQ(attribute(root, "height"), "30");
  EXPECT_EQ(attribute(root, "viewBox"), "0 0 32 30");
  EXPECT_EQ(attribute(root, "fill"), "none");

  std::size_t paths = 0;
  for (auto at = text.find("<path"); at != std::string_view::npos; at = text.find("<path", at + 1)) ++paths;
  EXPECT_EQ(paths, 1u);

  const std::string_view pattern = start_tag(text, "pattern");
  const auto id = attribute(pattern, "id");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(attribute(start_tag(text, "path"), "fill"), "url(#" + std::string(*id) + ")");
  EXPECT_EQ(attribute(pattern, "patternContentUnits"), "objectBoundingBox");
  EXPECT_EQ(attribute(pattern, "width"), "1");
  EXPECT_EQ(attribute(pattern, "height"), "1");

  const std::string_view image = start_tag(text, "image");
  ASSERT_GT(image.data(), pattern.data());  // inside the pattern
  ASSERT_LT(image.data(), text.data() + text.find("</pattern>"));
  const auto href = attribute(image, "xlink:href");
  ASSERT_TRUE(href.has_value());
  constexpr std::string_view scheme = "data:image/png;base64,";
  ASSERT_TRUE(href->starts_with(scheme));
  const auto png = base64_decode(href->substr(scheme.size()));
  ASSERT_TRUE(png.has_value()) << "the data address is not plain base64";
  const auto header = testing::read_png_header(*png);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 1000u);
  EXPECT_EQ(header->height, 1000u);
  EXPECT_TRUE(testing::ends_with_iend(*png));
  EXPECT_GT(png->size() * 4 / 3, text.size() * 9 / 10);  // the picture is almost all of the document
}

// Owns one librsvg handle. A document that doesn't load is reported as a test failure and leaves
// the handle null, so users must check it before drawing. Copying is deleted because two owners
// would release the same reference twice.
struct Rsvg {
  RsvgHandle* handle = nullptr;
  explicit Rsvg(std::string_view document) {
    GError* error = nullptr;
    handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(document.data()), document.size(), &error);
    if (error != nullptr) {
      // ASSERT macros return from the function and can't be used in a constructor, hence the
      // non-fatal failure.
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }
  ~Rsvg() {
    if (handle != nullptr) g_object_unref(handle);
  }
  Rsvg(const Rsvg&) = delete;
  Rsvg& operator=(const Rsvg&) = delete;
};

// Pixels lie row by row without gaps, each with its alpha in the top eight bits. alpha() checks no
// range and needs argb to be filled, which it isn't when the document failed to load.
struct Picture {
  int width, height;
  std::vector<std::uint32_t> argb;  // premultiplied
  unsigned alpha(int x, int y) const { return argb[static_cast<std::size_t>(y * width + x)] >> 24; }
};

// Draws the document stretched to width x height: the 32 by 30 view box scaled on both axes.
Picture render_stretched(std::string_view document, int width, int height) {
  Picture picture{width, height, {}};
  Rsvg svg(document);
  if (svg.handle == nullptr) return picture;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  // The stretch comes from this matrix alone: at 100 by 100 it is 3.125 across and 3.333 down. The
  // viewport below stays at the size of the view box, as librsvg would otherwise fit the drawing
  // into it with its proportions kept.
  cairo_scale(cr, width / 32.0, height / 30.0);
  const RsvgRectangle viewport{0, 0, 32, 30};
  GError* error = nullptr;
  if (!rsvg_handle_render_document(svg.handle, cr, &viewport, &error)) {
    ADD_FAILURE() << (error != nullptr ? error->message : "render failed");
    if (error != nullptr) g_error_free(error);
  }
  cairo_destroy(cr);
  // Cairo requires a flush before the pixels are read directly.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  picture.argb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  // Copied row by row, since cairo may pad a row so that its stride exceeds width * 4. The copy
  // must be done before the surface is destroyed, which frees the data.
  for (int y = 0; y < height; ++y) {
    std::memcpy(&picture.argb[static_cast<std::size_t>(y * width)], data + y * stride, static_cast<std::size_t>(width) * 4);
  }
  cairo_surface_destroy(surface);
  return picture;
}

TEST(LogoRendering, DrawsTheColouredPictureStretchedTo100By100) {
  const Picture picture = render_stretched(logo_text(), 100, 100);
  ASSERT_EQ(picture.argb.size(), 100u * 100u);
  std::size_t opaque = 0, warm = 0, blue = 0;
  int lowest_row = -1, leftmost = 100, rightmost = -1;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 100; ++x) {
      const std::uint32_t p = picture.argb[static_cast<std::size_t>(y * 100 + x)];
      if ((p >> 24) == 0) continue;
      lowest_row = std::max(lowest_row, y);
      leftmost = std::min(leftmost, x);
      rightmost = std::max(rightmost, x);
      // The extents above count any ink, but colours are judged on opaque pixels only.
      // Premultiplied channels equal the real colour just where alpha is 255.
      if ((p >> 24) != 255) continue;
      ++opaque;
      const int r = (p >> 16) & 0xff, b = p & 0xff;
      warm += r > b + 60;
      blue += b > r + 60;
    }
  }
  // A bird, not a blank or a filled box, in both its rust and its blue.
  EXPECT_GT(opaque, 2000u);
  EXPECT_LT(opaque, 8000u);
  EXPECT_GT(warm, 500u);
  EXPECT_GT(blue, 300u);
  // Stretched, not letterboxed: the tail reaches below row 93, which a drawing that kept the
  // 32:30 proportions would leave empty, and the wing tips reach both sides.
  EXPECT_GE(lowest_row, 94);
  EXPECT_LE(leftmost, 2);
  EXPECT_GE(rightmost, 97);
}

// The picture must cover the whole outline: drawn with the pattern, the logo is exactly as opaque
// as the same outline filled with a plain colour.
TEST(LogoRendering, PictureCoversTheWholeOutline) {
  std::string plain(logo_text());
  const std::string pattern_fill = "fill=\"url(#";
  // Starting at "<path" keeps an earlier match elsewhere out of the way.
  const auto at = plain.find(pattern_fill, plain.find("<path"));
  ASSERT_NE(at, std::string::npos);
  // Replaces the whole attribute including its closing quote. For an id "a", the 14 characters of
  // fill="url(#a)" go.
  plain.replace(at, plain.find('"', at + pattern_fill.size()) + 1 - at, "fill=\"#ffffff\"");

  const Picture textured = render_stretched(logo_text(), 320, 300);
  const Picture solid = render_stretched(plain, 320, 300);
  ASSERT_EQ(textured.argb.size(), solid.argb.size());
  int uncovered = 0;
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 320; ++x) {
      // Alpha is unsigned, so without the casts a negative difference would wrap to a huge number.
      // Differences of up to 2 in 255 are tolerated.
      uncovered += std::abs(static_cast<int>(solid.alpha(x, y)) - static_cast<int>(textured.alpha(x, y))) > 2;
    }
  }
  EXPECT_EQ(uncovered, 0);
}

// The picture is scaled to the outline's full width and centred vertically, so what overflows is
// cut off evenly at top and bottom.
TEST(LogoRendering, PictureTransformFollowsTheOutlinesBoundingBox) {
  Rsvg svg(logo_text());
  ASSERT_NE(svg.handle, nullptr);
  RsvgRectangle ink{}, logical{};
  GError* error = nullptr;
  // A null id asks for the geometry of the whole document. The logical rectangle leaves out
  // strokes, as the objectBoundingBox units of the pattern do.
  ASSERT_TRUE(rsvg_handle_get_geometry_for_element(svg.handle, nullptr, &ink, &logical, &error));
  const double aspect = logical.width / logical.height;
  EXPECT_GE(aspect, 1.0) << "the picture would overflow at the sides";

  const auto transform = attribute(start_tag(logo_text(), "image"), "transform");
  ASSERT_TRUE(transform.has_value());
  std::array<double, 6> m{};
  // sscanf needs a terminated string, which a view doesn't promise. It returns the number of
  // values read, so 6 means that the whole matrix was there.
  ASSERT_EQ(std::sscanf(std::string(*transform).c_str(), "matrix(%lf %lf %lf %lf %lf %lf)", &m[0], &m[1], &m[2],
                        &m[3], &m[4], &m[5]),
            6);
  // The factor 1000 is the picture's side in pixels, and 1.0 is the full side of the bounding box.
  // With an aspect of 1.1, the picture would be 1.1 boxes tall and start at (1 - 1.1) / 2 = -0.05,
  // losing 0.05 at the top and at the bottom.
  EXPECT_DOUBLE_EQ(m[0] * 1000, 1.0);              // full width
  EXPECT_NEAR(m[3] * 1000, aspect, 1e-3);           // square pixels, so taller than the box
  EXPECT_NEAR(m[5], (1.0 - aspect) / 2, 1e-3);     // centred vertically
  EXPECT_EQ(m[1], 0.0);
  EXPECT_EQ(m[2], 0.0);
  EXPECT_EQ(m[4], 0.0);
}

}  // namespace
}  // namespace kp::assets
