/*
 * Renders small element trees to images in memory and checks the colours of chosen pixels, so no
 * window is needed. Most tests build an Element, pass it with a TestTheme and a window size to
 * render_to_image, and compare single pixels through near. The text tests also run layout with the
 * same size and text size, to learn which rectangle of the image to search. The SVG tests compare
 * two ways of drawing, or one drawing under two fits. Coordinates are logical pixels while the
 * scale is 1; at other scales image positions must be multiplied by it.
 */
#include "shell/render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <cairo.h>

#include "shell/layout.hpp"
#include "shell/linux/vector_image_cairo.hpp"
#include "../svg/svg_fixtures.hpp"
#include "test_theme.hpp"

namespace kp::shell {
namespace {

using namespace kp::shell::testing;

Settings sized(int w, int h) { return Settings{.width = w, .height = h}; }

// A 200 × 30 bar at (10, 10) in a 220 × 50 window.
Image bar_at(float start, float end, float value, float scale = 1, float radius = 0) {
  // The radius is set on every call, so corners are square unless a test asks otherwise, whatever
  // the theme starts with.
  TestTheme theme;
  theme.progress_radius = radius;
  const Element root = container(
      progress_bar(start, end, value, {.width = Length::fixed(200), .height = Length::fixed(30)}),
      {.padding = Padding::all(10)});
  return render_to_image(root, theme, sized(220, 50), scale);
}

TEST(RenderProgressBar, FillWidthFollowsTheValue) {
  struct Case {
    float start, end, value;
    int last_fill_x;  // rightmost column that is fill; -1: no fill at all
  };
  // The bar covers columns 10 to 209. A value of 41.7 fills 83.4 of its 200 pixels and ends at
  // 93.4, so 92 is the last full column; 30 between 20 and 60 is a quarter, 50 pixels, ending with
  // column 59. Values outside the range are held at its ends (250 fills the bar, -5 leaves it
  // empty), and an empty or reversed range draws no fill.
  const Case cases[] = {
      {0, 100, 0, -1},     {0, 100, 41.7f, 92}, {0, 100, 100, 209}, {0, 100, 250, 209},
      {100, 100, 50, -1},  {50, 10, 30, -1},    {20, 60, 30, 59},   {0, 100, -5, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector{c.start, c.end, c.value}));
    const Image image = bar_at(c.start, c.end, c.value);
    EXPECT_TRUE(near(image.at(5, 25), black)) << "outside the bar";
    EXPECT_TRUE(near(image.at(215, 25), black)) << "nothing paints past the bar";
    for (int x = 10; x < 210; ++x) {
      const Color expected = x <= c.last_fill_x ? blue : grey;
      // At 41.7 column 93 is a blend of blue and grey that matches neither. The column after the
      // fill is skipped even where the edge falls on a whole pixel.
      if (x == c.last_fill_x + 1 && c.last_fill_x >= 0 && c.last_fill_x < 209) continue;  // the partial pixel
      ASSERT_TRUE(near(image.at(x, 25), expected)) << "at x = " << x;
    }
  }
}

TEST(RenderProgressBar, RoundsCornersAndScalesForHighDensity) {
  // With a radius of 12.5 the arc is centred 12.5 pixels in from both edges. The middle of pixel
  // (10, 10) lies about 17 pixels from that centre, so it is outside the rounded shape.
  const Image rounded = bar_at(0, 100, 100, 1, 12.5f);
  EXPECT_TRUE(near(rounded.at(10, 10), black)) << "the corner is cut";
  EXPECT_TRUE(near(rounded.at(110, 10), blue)) << "the top edge is straight between the corners";

  // At scale 2 the bar starts at device column 20 and is 400 wide, so half of it ends at column
  // 220. The samples lie at 218 and 222, just either side of that edge.
  const Image doubled = bar_at(0, 100, 50, 2);
  ASSERT_EQ(doubled.width, 440);
  ASSERT_EQ(doubled.height, 100);
  EXPECT_TRUE(near(doubled.at(20 + 198, 50), blue));
  EXPECT_TRUE(near(doubled.at(20 + 202, 50), grey));
}

// A 100 × 40 button at (10, 10) with a label; the pixel looked at is clear of the label.
TEST(RenderButton, ShowsRestHoverAndPressedLooks) {
  const Element root = container(button(text("Go"), 1, {.width = Length::fixed(100), .height = Length::fixed(40)}),
                                 {.padding = Padding::all(10)});
  struct Case {
    const char* name;
    Interaction interaction;
    Color body, edge;
  };
  // The button spans x 10 to 110 and y 10 to 50, so (60, 30) is its centre and (150, 30) is in the
  // window but off the button. Only the pressed look has an edge unlike its body, which shows that
  // column 11 really samples the border. A held mouse button alone changes nothing; the cursor
  // must be over the button too.
  const Case cases[] = {
      {"at rest", {}, red, red},
      {"pointer elsewhere", {.cursor = std::pair{150.f, 30.f}}, red, red},
      {"hovered", {.cursor = std::pair{60.f, 30.f}}, green, green},
      {"pressed", {.cursor = std::pair{60.f, 30.f}, .mouse_down = true}, blue, yellow},
      {"pressed elsewhere", {.cursor = std::pair{150.f, 30.f}, .mouse_down = true}, red, red},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = render_to_image(root, TestTheme{}, sized(160, 60), 1, c.interaction);
    EXPECT_TRUE(near(image.at(100, 40), c.body));
    EXPECT_TRUE(near(image.at(11, 30), c.edge)) << "the border lies inside the bounds";
    EXPECT_TRUE(near(image.at(5, 5), black));
  }
}

// The starting values lie beyond any real row, so the first matching pixel sets both. While count
// is 0, top and bottom mean nothing.
struct InkBox {
  int count = 0, top = 1 << 20, bottom = -1;
};

// Pixels of exactly this colour inside the rectangle (full glyph coverage only).
InkBox ink(const Image& image, const Rect& r, Color colour) {
  InkBox box;
  for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.height); ++y) {
    for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.width); ++x) {
      if (!near(image.at(x, y), colour)) continue;
      ++box.count;
      box.top = std::min(box.top, y);
      box.bottom = std::max(box.bottom, y);
    }
  }
  return box;
}

TEST(RenderText, TakesTheInheritedColour) {
  TestTheme theme;
  theme.container_look.background = black;  // draws nothing visible, still a container look
  const Element root = column({text("HHHH"), button(text("HHHH"), 1), container(text("HHHH"))}, {.spacing = 10});
  const Settings settings = sized(200, 150);
  // The size and text size must equal those used for rendering, or the rectangles would point at
  // the wrong pixels.
  const LayoutNode tree = layout(root, {200, 150}, settings.default_text_size);
  const Rect plain = tree.children.at(0).bounds;
  const Rect label = tree.children.at(1).children.at(0).bounds;
  const Rect inner = tree.children.at(2).children.at(0).bounds;

  Image image = render_to_image(root, theme, settings);
  EXPECT_GT(ink(image, plain, green).count, 20) << "window text colour";
  EXPECT_EQ(ink(image, plain, magenta).count, 0);
  EXPECT_GT(ink(image, label, magenta).count, 20) << "button label colour";
  EXPECT_EQ(ink(image, label, green).count, 0);
  EXPECT_GT(ink(image, inner, green).count, 20) << "a container without a text colour passes it on";

  // Only a colour changes here, so the rectangles found above still fit the new image.
  theme.container_look.text_color = yellow;
  image = render_to_image(root, theme, settings);
  EXPECT_GT(ink(image, inner, yellow).count, 20) << "a container's own text colour wins";
}

TEST(RenderText, SizeIsInPixelsNotPoints) {
  const Element root = text("HHHH");
  const Image image = render_to_image(root, TestTheme{}, sized(200, 40));
  const InkBox box = ink(image, Rect{0, 0, 200, 40}, green);
  // Without ink the height below would be computed from the starting values of InkBox.
  ASSERT_GT(box.count, 0);
  // The capital H of the default sans-serif face is about 0.73 em: 11.7 pixels at 16 px, but
  // 15.5 at 16 points. Its stems are fully covered on every row of the letter.
  const int cap_height = box.bottom - box.top + 1;
  // The range leaves room around 11.7 but excludes the 15.5 that a size in points would give.
  EXPECT_GE(cap_height, 10);
  EXPECT_LE(cap_height, 13);
  // The glyphs sit in the middle of the 20.8-pixel line box.
  EXPECT_GE(box.top, 3);
  EXPECT_LE(box.bottom, 18);
}

// An SVG of 32 × 30 whose one path is filled with a pattern holding an embedded red PNG.
std::string pattern_svg() {
  cairo_surface_t* png = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10);
  cairo_t* cr = cairo_create(png);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  // The PNG is encoded from the surface, so this must come before the surface is destroyed.
  const std::vector<unsigned char> bytes = png_bytes(png);
  cairo_surface_destroy(png);
  // With objectBoundingBox units, the 1 × 1 image covers the whole path. The PNG is square and the
  // path is not, so preserveAspectRatio has to be none for red to reach every edge.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"30\" viewBox=\"0 0 32 30\" fill=\"none\">\n"
         "<path d=\"M0 0H32V30H0Z\" fill=\"url(#p)\"/>\n"
         "<defs><pattern id=\"p\" patternContentUnits=\"objectBoundingBox\" width=\"1\" height=\"1\">\n"
         "<image width=\"1\" height=\"1\" preserveAspectRatio=\"none\" href=\"" +
         png_address(bytes) + "\"/></pattern></defs>\n</svg>\n";
}

TEST(RenderSvg, PatternWithEmbeddedPngIsStretchedToTheBox) {
  static const std::string document = pattern_svg();
  // The span only points into the string; being static, the string outlives everything made from
  // it.
  const std::span bytes(reinterpret_cast<const unsigned char*>(document.data()), document.size());
  const auto draw = [&](ContentFit fit) {
    return render_to_image(svg(bytes, {.width = Length::fixed(100), .height = Length::fixed(100), .fit = fit}),
                           TestTheme{}, sized(100, 100));
  };

  const Image stretched = draw(ContentFit::Fill);
  for (auto [x, y] : {std::pair{1, 1}, {98, 1}, {1, 98}, {98, 98}, {50, 50}}) {
    EXPECT_TRUE(near(stretched.at(x, y), red)) << x << "," << y;
  }
  // Keeping its proportions, the 32 × 30 drawing leaves a band above and below.
  const Image contained = draw(ContentFit::Contain);
  // Contain scales by 100 / 32 = 3.125, giving a height of 93.75. The drawing runs from y = 3.125
  // to 96.875, so rows 1 and 98 stay background.
  EXPECT_TRUE(near(contained.at(50, 1), black));
  EXPECT_TRUE(near(contained.at(50, 50), red));
  EXPECT_TRUE(near(contained.at(50, 98), black));
}

// The window paints the logo from an image rendered once per device size: what it shows must be
// what rendering straight onto the window gives, over any background, at any scale, also where
// the box starts part-way into a device pixel, and again after the scale has changed.
TEST(RenderSvg, PaintingFromTheRenderedImageGivesTheDirectlyRenderedPixels) {
  // A translucent circle off the centre: antialiased edges, and the background shows through.
  static const std::string document =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"30\" viewBox=\"0 0 32 30\">"
      "<circle cx=\"13.3\" cy=\"16.1\" r=\"9.7\" fill=\"#3a9\" fill-opacity=\"0.6\"/></svg>";
  const std::span bytes(reinterpret_cast<const unsigned char*>(document.data()), document.size());
  // Both offsets are odd, so at scale 1.5 the box starts at 10.5 and 16.5 device pixels, half-way
  // into a pixel.
  const Element root = container(svg(bytes, {.width = Length::fixed(90), .height = Length::fixed(90)}),
                                 {.padding = Padding{7, 0, 0, 11}});
  const Rect box = layout(root, Size{110, 100}, Settings{}.default_text_size).children.at(0).bounds;
  auto loaded = load_svg(bytes);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  TestTheme dark, light;
  light.window_look.background = yellow;

  // Scale 1 returns after 1.5, and the dark theme after the light one, so anything wrongly kept
  // from the step before would show as differing pixels.
  for (const float scale : {1.0f, 1.5f, 1.0f, 2.0f}) {
    for (const TestTheme* theme : {&dark, &light, &dark}) {
      SCOPED_TRACE("scale " + std::to_string(scale));
      const Image painted = render_to_image(root, *theme, sized(110, 100), scale);

      // The reference begins as the bare background, and cairo then draws into that image's own
      // pixels. The scale is applied to the context because box is in logical units.
      Image direct = render_to_image(column({}), *theme, sized(110, 100), scale);
      cairo_surface_t* surface = cairo_image_surface_create_for_data(
          reinterpret_cast<unsigned char*>(direct.argb.data()), CAIRO_FORMAT_ARGB32, direct.width, direct.height,
          direct.width * 4);
      cairo_t* cr = cairo_create(surface);
      cairo_scale(cr, scale, scale);
      ASSERT_TRUE(draw_loaded_svg(cr, **loaded, box, ContentFit::Contain).has_value());
      cairo_destroy(cr);
      // Destroying the surface completes the drawing, so the pixels can be read below; the memory
      // itself still belongs to direct.
      cairo_surface_destroy(surface);

      ASSERT_EQ(painted.argb.size(), direct.argb.size());
      int largest = 0;
      std::size_t touched = 0;
      const Image background = render_to_image(column({}), *theme, sized(110, 100), scale);
      for (std::size_t i = 0; i < painted.argb.size(); ++i) {
        if (direct.argb[i] != background.argb[i]) ++touched;
        // Channels are compared one at a time, alpha included, because a difference of one in a
        // high channel would be huge in the packed value.
        for (int shift = 0; shift < 32; shift += 8) {
          const int a = static_cast<int>((painted.argb[i] >> shift) & 0xFF);
          const int b = static_cast<int>((direct.argb[i] >> shift) & 0xFF);
          largest = std::max(largest, std::abs(a - b));
        }
      }
      // The circle's radius becomes 9.7 × 90 / 32, about 27.3, which covers some 21 % of the
      // window, well above the eighth asked for. Without this check two blank images would pass.
      EXPECT_GT(touched, painted.argb.size() / 8) << "the circle was drawn";
      // Compositing a rendered image rounds once more than drawing straight onto the window.
      EXPECT_LE(largest, 1);
    }
  }
}

TEST(RenderSvg, UnreadableDocumentDrawsNothing) {
  static const std::string junk = "this is not an svg document";
  const std::span bytes(reinterpret_cast<const unsigned char*>(junk.data()), junk.size());
  const Image image =
      render_to_image(svg(bytes, {.width = Length::fixed(50), .height = Length::fixed(50)}), TestTheme{}, sized(60, 60));
  // The sample is the middle of the 50 × 50 box: a document that fails to load leaves the
  // background there, and rendering still returns an image.
  EXPECT_TRUE(near(image.at(25, 25), black));
}

TEST(RenderWindow, ClearsToTheOpaqueBackgroundAndWritesPng) {
  TestTheme theme;
  theme.window_look.background = Color{17 / 255.f, 17 / 255.f, 17 / 255.f, 230 / 255.f};
  theme.progress_radius = 0;
  const Image image = render_to_image(column({}), theme, sized(20, 10));
  // The background's alpha of 230 is dropped, not multiplied in: the colour stays 17 per channel
  // and the pixel is opaque.
  EXPECT_TRUE(near(image.at(3, 3), Color{17 / 255.f, 17 / 255.f, 17 / 255.f, 1}));

  const std::string path = ::testing::TempDir() + "shell_render_test.png";
  ASSERT_TRUE(image.write_png(path));
  cairo_surface_t* read = cairo_image_surface_create_from_png(path.c_str());
  // Cairo returns a surface even when reading fails, so the status has to be checked, not the
  // pointer.
  EXPECT_EQ(cairo_surface_status(read), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(read), 20);
  cairo_surface_destroy(read);
}

}  // namespace
}  // namespace kp::shell
