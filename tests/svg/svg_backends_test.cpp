// The built-in SVG renderer held to librsvg: the same documents drawn by both backends, the way
// the shell draws them, must give the same pixels up to anti-aliasing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <cairo.h>

#include "assets/assets.hpp"
#include "shell/linux/vector_image_cairo.hpp"
#include "svg_fixtures.hpp"

namespace kp::shell {
namespace {

using testing::bytes_of;
using testing::png_address;
using testing::tiny_png;

struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bytes;  // premultiplied ARGB32, rows packed
};

Pixels draw(const LoadedSvg& document, int width, int height, ContentFit fit) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  const auto drawn = draw_loaded_svg(cr, document, Rect{0, 0, static_cast<float>(width), static_cast<float>(height)}, fit);
  EXPECT_TRUE(drawn.has_value()) << drawn.error();
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  Pixels pixels{width, height, {}};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) pixels.bytes.insert(pixels.bytes.end(), data + y * stride, data + y * stride + width * 4);
  cairo_surface_destroy(surface);
  return pixels;
}

struct Difference {
  int largest = 0;           // over every channel of every pixel
  double mean = 0;           // over every channel of every pixel
  double edge_share = 0;     // share of pixels with any channel off by more than 16
  std::size_t painted = 0;   // pixels librsvg left not fully transparent
};

Difference compare(const Pixels& a, const Pixels& b) {
  Difference d;
  std::uint64_t total = 0;
  std::size_t edges = 0;
  for (std::size_t i = 0; i < a.bytes.size(); i += 4) {
    int worst = 0;
    for (std::size_t k = 0; k < 4; ++k) worst = std::max(worst, std::abs(int{a.bytes[i + k]} - int{b.bytes[i + k]}));
    for (std::size_t k = 0; k < 4; ++k) total += static_cast<std::uint64_t>(std::abs(int{a.bytes[i + k]} - int{b.bytes[i + k]}));
    d.largest = std::max(d.largest, worst);
    edges += worst > 16;
    d.painted += a.bytes[i + 3] != 0;  // alpha of ARGB32 in little-endian memory
  }
  d.mean = static_cast<double>(total) / static_cast<double>(a.bytes.size());
  d.edge_share = static_cast<double>(edges) / static_cast<double>(a.bytes.size() / 4);
  return d;
}

std::string svg(const std::string& root, const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" " + root + ">\n" + body +
         "\n</svg>\n";
}

struct Sample {
  const char* name;
  std::string document;
};

std::vector<Sample> samples() {
  const std::string png = png_address(tiny_png());
  return {
      {"arcs",
       svg("width=\"100\" height=\"100\" viewBox=\"0 0 100 100\"",
           "<path d=\"M10 30 A20 20 0 0 1 50 30 A20 20 0 0 1 90 30 Q90 60 50 90 Q10 60 10 30 Z\" fill=\"#c03\"/>"
           "<path d=\"M20 85 a25 12 30 1 0 30 -10 z M60 60 A15 25 -20 0 0 95 80 L95 95 Z\" fill=\"navy\"/>"
           "<path d=\"M55 10 a8 8 0 1 1 16 0 8 8 0 0 1 -16 0z M75 15 a20 5 45 1 1 10 10\" fill=\"#2a2\"/>")},
      {"cubic and quadratic curves with smooth forms",
       svg("width=\"120\" height=\"80\" viewBox=\"0 0 120 80\"",
           "<path d=\"M5 40 C15 0 35 0 45 40 S75 80 85 40 S110 10 115 40 L115 75 L5 75 Z\" fill=\"#e80\"/>"
           "<path d=\"M5 20 Q20 0 35 20 T65 20 T95 20 T115 5 L115 30 L5 30 Z\" fill=\"#06c\" fill-opacity=\"0.7\"/>")},
      {"even-odd hole beside a non-zero one",
       svg("width=\"100\" height=\"50\"",
           "<path fill-rule=\"evenodd\" fill=\"#333\" d=\"M5 5H45V45H5Z M15 15H35V35H15Z\"/>"
           "<path fill-rule=\"nonzero\" fill=\"#933\" d=\"M55 5H95V45H55Z M65 15H85V35H65Z\"/>"
           "<path fill-rule=\"nonzero\" fill=\"#393\" opacity=\".6\" d=\"M20 20H80V30H20Z M30 22V28H70V22Z\"/>")},
      {"relative commands, implicit repeats and compact numbers",
       svg("width=\"60\" height=\"60\" viewBox=\"0 0 60 60\"",
           "<path fill=\"teal\" d=\"m5 5h20v5h-5 0v5l5 5 5-5 0 0V5H55v1e1h-1.5.5l-3 10q5 5 0 10t0 10c-5 5-10 5-15 0s-10-5-15 "
           "0a5 5 0 0 1-10 0z\"/>")},
      {"view box with an offset, stretched",
       svg("width=\"80\" height=\"40\" viewBox=\"-10 -5 40 20\"",
           "<path fill=\"#a0c\" d=\"M-10 -5 L30 -5 L10 15 Z\"/><path fill=\"#fc0\" d=\"M0 0 H20 V10 A10 5 0 0 1 0 10 Z\"/>")},
      {"pattern in bounding-box units with a transformed image, as the logo",
       svg("width=\"40\" height=\"30\" viewBox=\"0 0 40 30\" fill=\"none\"",
           "<path d=\"M4 10 C10 0 30 0 36 10 L30 26 Q20 30 10 26 Z\" fill=\"url(#tile)\"/>"
           "<defs><pattern id=\"tile\" patternContentUnits=\"objectBoundingBox\" width=\"1\" height=\"1\">"
           "<image width=\"4\" height=\"3\" transform=\"matrix(0.25 0 0 0.45 0 -0.175)\" xlink:href=\"" +
               png + "\"/></pattern></defs>")},
      {"repeated pattern in user space, turned and scaled",
       svg("width=\"100\" height=\"100\"",
           "<path d=\"M5 5H95V95H5Z\" fill=\"url(#p)\"/>"
           "<defs><pattern id=\"p\" patternUnits=\"userSpaceOnUse\" x=\"3\" y=\"2\" width=\"24\" height=\"18\" "
           "patternTransform=\"rotate(20 50 50) scale(1.2 0.9)\">"
           "<image x=\"2\" y=\"2\" width=\"20\" height=\"10\" preserveAspectRatio=\"xMidYMid slice\" href=\"" +
               png + "\"/><path d=\"M0 0H6V6Z\" fill=\"#0a0\"/></pattern></defs>"
           "<path d=\"M20 60H80V90H20Z\" fill=\"url(#p)\" fill-opacity=\"0.5\" opacity=\"0.8\"/>")},
      // librsvg 2.54 scales a pattern view box's offset (its origin, or the room that an
      // alignment leaves) once more than the view box mapping does, so the case keeps both at 0.
      {"pattern with a view box of its own, tiles in bounding-box fractions",
       svg("width=\"80\" height=\"60\"",
           "<path d=\"M0 0H80V60H0Z M20 15V45H60V15Z\" fill-rule=\"evenodd\" fill=\"url(#v)\"/>"
           "<defs><pattern id=\"v\" x=\"0.05\" width=\"0.25\" height=\"50%\" viewBox=\"0 0 8 6\" "
           "preserveAspectRatio=\"xMinYMin meet\"><path d=\"M0 0H8L4 6Z\" fill=\"#c60\"/>"
           "<image x=\"4\" width=\"4\" height=\"3\" href=\"" +
               png + "\"/></pattern></defs>")},
      {"image placed directly, kept in proportion",
       svg("width=\"60\" height=\"40\"",
           "<image x=\"5\" y=\"5\" width=\"50\" height=\"30\" href=\"" + png +
               "\"/><image x=\"10\" y=\"10\" width=\"8\" height=\"16\" preserveAspectRatio=\"none\" opacity=\"0.5\" "
               "transform=\"translate(30 0) scale(1.5 1)\" href=\"" +
               png + "\"/>")},
  };
}

struct Drawing {
  int width, height;
  ContentFit fit;
};

// The tolerances: the two renderers share cairo's rasteriser but not their curve flattening
// (arcs and quadratics become cubics in each in its own way) or their pattern bounding boxes.
// Measured on Debian 12 (cairo 1.16, librsvg 2.54): see the report printed by each case.
constexpr int largest_allowed = 32;            // an anti-aliased edge pixel may differ this much
constexpr double mean_allowed = 0.15;         // in 0-255 levels, over every channel of every pixel
constexpr double edge_share_allowed = 0.001;  // pixels off by more than 16 levels

void expect_same_pixels(const std::string& name, std::span<const unsigned char> document, const Drawing& drawing) {
  SCOPED_TRACE(name + " at " + std::to_string(drawing.width) + "x" + std::to_string(drawing.height) +
               (drawing.fit == ContentFit::Fill ? " fill" : " contain"));
  auto reference = load_svg_librsvg(document);
  ASSERT_TRUE(reference.has_value()) << reference.error();
  auto builtin = load_svg_builtin(document);
  ASSERT_TRUE(builtin.has_value()) << builtin.error();
  EXPECT_EQ((*builtin)->size(), (*reference)->size());

  const Pixels expected = draw(**reference, drawing.width, drawing.height, drawing.fit);
  const Pixels actual = draw(**builtin, drawing.width, drawing.height, drawing.fit);
  const Difference d = compare(expected, actual);
  std::printf("  %-70s %3dx%-3d largest %3d  mean %.4f  edges %.4f\n", name.c_str(), drawing.width, drawing.height,
              d.largest, d.mean, d.edge_share);
  EXPECT_GT(d.painted, static_cast<std::size_t>(drawing.width * drawing.height / 10)) << "librsvg drew next to nothing";
  EXPECT_LE(d.largest, largest_allowed);
  EXPECT_LE(d.mean, mean_allowed);
  EXPECT_LE(d.edge_share, edge_share_allowed);
}

TEST(SvgBackends, BuiltinDrawsTheLogoAsLibrsvgDoes) {
  // As the screens show it (100 by 100, stretched), at twice that for a high-density screen,
  // and kept in proportion in an odd box.
  for (const Drawing drawing : {Drawing{100, 100, ContentFit::Fill}, Drawing{200, 200, ContentFit::Fill},
                                Drawing{70, 50, ContentFit::Contain}}) {
    expect_same_pixels("logo", kp::assets::logo_svg(), drawing);
  }
}

TEST(SvgBackends, BuiltinDrawsTheSubsetAsLibrsvgDoes) {
  for (const Sample& sample : samples()) {
    for (const Drawing drawing : {Drawing{100, 100, ContentFit::Fill}, Drawing{200, 200, ContentFit::Fill},
                                  Drawing{90, 140, ContentFit::Contain}}) {
      expect_same_pixels(sample.name, bytes_of(sample.document), drawing);
    }
  }
}

}  // namespace
}  // namespace kp::shell
