// The application's real screens drawn through the Windows canvas (Direct2D, DirectWrite, WIC)
// into a WIC bitmap at 100, 125, 150 and 200 %: the bar, the sentence, the button and the logo
// sit where the shared layout puts them, scaled, and are sharp, not a 1× picture in the top-left
// corner; and a small SVG document of known colours drawn fitted both ways.
// KP_CANVAS_SCREENSHOTS=<folder> also saves each picture as a PNG to look at.
#include <gtest/gtest.h>

#include <wincodec.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/installer_theme.hpp"
#include "app/view.hpp"
#include "shell/win32/direct2d_win32.hpp"
#include "shell/layout.hpp"
#include "shell/scene.hpp"
#include "shell/text.hpp"
#include "shell/vector_image.hpp"

namespace kp::shell::win32 {
namespace {

constexpr float logical_width = 700, logical_height = 450, text_size = 16;

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> bgra;  // premultiplied, opaque here
  LayoutNode layout;
  std::uint32_t at(double x, double y) const {
    return bgra.at(static_cast<std::size_t>(std::floor(y)) * static_cast<std::size_t>(width) +
                   static_cast<std::size_t>(std::floor(x)));
  }
};

struct Rgb {
  int r, g, b;
};
Rgb rgb(std::uint32_t p) { return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)}; }
bool close_to(std::uint32_t p, Rgb want, int tolerance = 3) {
  const Rgb got = rgb(p);
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance && std::abs(got.b - want.b) <= tolerance;
}
bool bright(std::uint32_t p) {
  const Rgb c = rgb(p);
  return c.r > 160 && c.g > 160 && c.b > 160;
}

IWICImagingFactory* wic() {
  static IWICImagingFactory* factory = [] {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IWICImagingFactory* made = nullptr;
    ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&made));
    return made;
  }();
  return factory;
}

void save_png(IWICBitmap* bitmap, const std::string& name) {
  const char* folder = std::getenv("KP_CANVAS_SCREENSHOTS");
  if (folder == nullptr || *folder == '\0') return;
  const std::wstring path = std::wstring(folder, folder + std::strlen(folder)) + L"\\" +
                            std::wstring(name.begin(), name.end()) + L".png";
  Com<IWICStream> stream;
  Com<IWICBitmapEncoder> encoder;
  Com<IWICBitmapFrameEncode> frame;
  ASSERT_TRUE(SUCCEEDED(wic()->CreateStream(stream.put())) &&
              SUCCEEDED(stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE)) &&
              SUCCEEDED(wic()->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put())) &&
              SUCCEEDED(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)) &&
              SUCCEEDED(encoder->CreateNewFrame(frame.put(), nullptr)) && SUCCEEDED(frame->Initialize(nullptr)) &&
              SUCCEEDED(frame->WriteSource(bitmap, nullptr)) && SUCCEEDED(frame->Commit()) &&
              SUCCEEDED(encoder->Commit()));
}

// A picture of `width` by `height` logical pixels drawn by `paint_with` at `scale`.
Picture render(float width, float height, float scale, const std::string& name,
               const std::function<void(Direct2DCanvas&)>& paint_with) {
  Picture picture;
  auto shared = graphics();
  EXPECT_TRUE(shared.has_value()) << shared.error();
  if (!shared || wic() == nullptr) return picture;
  picture.width = static_cast<int>(std::lround(width * scale));
  picture.height = static_cast<int>(std::lround(height * scale));

  Com<IWICBitmap> bitmap;
  Com<ID2D1RenderTarget> target;
  const auto properties = D2D1::RenderTargetProperties(
      D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
      96 * scale, 96 * scale);
  HRESULT hr = wic()->CreateBitmap(picture.width, picture.height, GUID_WICPixelFormat32bppPBGRA,
                                   WICBitmapCacheOnLoad, bitmap.put());
  if (SUCCEEDED(hr)) hr = (*shared)->d2d->CreateWicBitmapRenderTarget(bitmap.get(), properties, target.put());
  EXPECT_TRUE(SUCCEEDED(hr)) << "a Direct2D target on a WIC bitmap: " << std::hex << hr;
  if (FAILED(hr)) return picture;

  target->BeginDraw();
  {
    Direct2DCanvas canvas(target.get());
    paint_with(canvas);
  }
  EXPECT_TRUE(SUCCEEDED(target->EndDraw()));
  save_png(bitmap.get(), name);

  picture.bgra.resize(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height));
  const WICRect all{0, 0, picture.width, picture.height};
  EXPECT_TRUE(SUCCEEDED(bitmap->CopyPixels(&all, static_cast<UINT>(picture.width * 4),
                                            static_cast<UINT>(picture.bgra.size() * 4),
                                            reinterpret_cast<BYTE*>(picture.bgra.data()))));
  return picture;
}

// The screen for `phase` laid out at 700 × 450 logical pixels and drawn at `scale`.
Picture draw(const InstallPhase& phase, float scale, const std::string& name) {
  const Element root = view_phase(phase, std::string("https://example.invalid/setup.exe"));
  const LayoutNode laid = layout(root, Size{logical_width, logical_height}, text_size);
  Picture picture = render(logical_width, logical_height, scale, name, [&](Direct2DCanvas& canvas) {
    replay(Scene::of(root, laid, InstallerTheme{}, Pointer{}, text_size, Size{logical_width, logical_height}, scale),
           canvas);
  });
  picture.layout = laid;
  return picture;
}

// The body column: root container → main column → [logo column, body].
const LayoutNode& body(const Picture& picture) { return picture.layout.children.at(0).children.at(1); }
const Rect& logo_bounds(const Picture& picture) { return picture.layout.children.at(0).children.at(0).children.at(0).bounds; }

constexpr Rgb background{17, 17, 17}, fill{101, 153, 255}, button{34, 121, 206};

// Every bright (text) pixel of the picture outside the logo lies in `boxes` (logical, scaled to
// device pixels), and they reach across most of each: the text is drawn where the layout
// measured it.
void expect_text_only_in(const Picture& picture, const std::vector<Rect>& boxes, float scale) {
  std::vector<int> lit(boxes.size(), 0);
  int stray = 0;
  const Rect& logo = logo_bounds(picture);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      if (!bright(picture.at(x, y))) continue;
      const float lx = (static_cast<float>(x) + 0.5f) / scale, ly = (static_cast<float>(y) + 0.5f) / scale;
      if (logo.contains(lx, ly)) continue;
      bool in_a_box = false;
      for (std::size_t i = 0; i < boxes.size(); ++i) {
        const Rect& b = boxes[i];
        if (lx >= b.x - 1 && lx < b.x + b.width + 1 && ly >= b.y - 1 && ly < b.y + b.height + 1) {
          ++lit[i];
          in_a_box = true;
        }
      }
      if (!in_a_box) ++stray;
    }
  }
  EXPECT_EQ(stray, 0) << "text pixels outside the laid-out boxes";
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    // Glyph strokes cover a good share of a text's box; more pixels at a larger scale.
    EXPECT_GT(lit[i], static_cast<int>(boxes[i].width * boxes[i].height * scale * scale / 20)) << "text " << i;
  }
}

// The logo fills its 100 × 100 box, stretched from its 32 × 30 drawing: spots of the drawing
// (its units) where its picture is the rust of the wings, the blue of the tail, or where the
// outline leaves the background. A logo left out, drawn at 1× or off its box misses them.
void expect_logo(const Picture& picture, float scale) {
  const Rect& logo = logo_bounds(picture);
  ASSERT_EQ(logo.width, 100);
  ASSERT_EQ(logo.height, 100);
  constexpr Rgb rust{210, 105, 48}, tail{90, 126, 178};
  struct Spot {
    double u, v;
    Rgb colour;
    int tolerance;
  };
  static constexpr Spot spots[] = {
      {8, 8, rust, 30},          {23, 9.5, rust, 30},        {15.5, 24.5, tail, 30},
      {1, 29, background, 3},    {31, 29, background, 3},    {16, 1, background, 3},
  };
  for (const Spot& spot : spots) {
    const std::uint32_t p = picture.at((logo.x + spot.u * 100 / 32) * scale, (logo.y + spot.v * 100 / 30) * scale);
    const Rgb got = rgb(p);
    EXPECT_TRUE(close_to(p, spot.colour, spot.tolerance))
        << "at (" << spot.u << ", " << spot.v << ") of the drawing: " << got.r << "," << got.g << "," << got.b;
  }
}

class Screens : public ::testing::TestWithParam<float> {};

TEST_P(Screens, ProgressScreenShowsTheBarFilledToItsValueAndTheStatusLine) {
  const float scale = GetParam();
  const Picture picture = draw(InProgress{41.7F}, scale, "progress-" + std::to_string(std::lround(scale * 100)));
  ASSERT_EQ(picture.width, std::lround(700 * scale));
  const Rect bar = body(picture).children.at(0).bounds;
  const Rect status = body(picture).children.at(1).bounds;
  const double mid = (bar.y + bar.height / 2) * scale;
  EXPECT_TRUE(close_to(picture.at((bar.x + bar.width * 0.05) * scale, mid), fill));
  EXPECT_TRUE(close_to(picture.at((bar.x + bar.width * 0.40) * scale, mid), fill));
  EXPECT_TRUE(close_to(picture.at((bar.x + bar.width * 0.44) * scale, mid), background)) << "filled past 41.7 %";
  EXPECT_TRUE(close_to(picture.at((bar.x + bar.width * 0.95) * scale, mid), background));
  EXPECT_TRUE(close_to(picture.at(2, 2), background));
  EXPECT_TRUE(close_to(picture.at(picture.width - 3, picture.height - 3), background)) << "the whole window is drawn";
  expect_text_only_in(picture, {status}, scale);
  expect_logo(picture, scale);
}

TEST_P(Screens, FailureScreenShowsAnEmptyBarTheSentenceAndTheButton) {
  const float scale = GetParam();
  const Picture picture = draw(Failed{InstallerError::Network}, scale, "failure-" + std::to_string(std::lround(scale * 100)));
  ASSERT_EQ(picture.height, std::lround(450 * scale));
  const Rect bar = body(picture).children.at(0).bounds;
  const LayoutNode& inner = body(picture).children.at(1);
  const Rect sentence = inner.children.at(0).bounds;
  const Rect pressable = inner.children.at(1).bounds;
  const Rect label = inner.children.at(1).children.at(0).bounds;
  EXPECT_TRUE(close_to(picture.at((bar.x + bar.width * 0.05) * scale, (bar.y + bar.height / 2) * scale), background));
  // The button's face just inside its rounded corners, beside the label.
  EXPECT_TRUE(close_to(picture.at((pressable.x + 3) * scale, (pressable.y + pressable.height / 2) * scale), button));
  EXPECT_TRUE(close_to(picture.at((pressable.x + 8) * scale, (pressable.y + 2) * scale), button));
  EXPECT_TRUE(close_to(picture.at((pressable.x - 2) * scale, (pressable.y + pressable.height / 2) * scale), background));
  expect_text_only_in(picture, {sentence, label}, scale);
  expect_logo(picture, scale);
}

INSTANTIATE_TEST_SUITE_P(Scales, Screens, ::testing::Values(1.0f, 1.25f, 1.5f, 2.0f),
                         [](const auto& info) { return "percent" + std::to_string(std::lround(info.param * 100)); });

// A 40 × 20 drawing: a solid square on the left, and on the right a square filled with a
// pattern in bounding-box units whose image is a 2 × 2 PNG of four colours, stretched.
constexpr char fixture_svg[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"40\" height=\"20\""
    " viewBox=\"0 0 40 20\"><path d=\"M0 0H20V20H0Z\" fill=\"#336699\"/><path d=\"M20 0H40V20H20Z\" fill=\"url(#quad)\"/>"
    "<defs><pattern id=\"quad\" patternContentUnits=\"objectBoundingBox\" width=\"1\" height=\"1\">"
    "<image width=\"1\" height=\"1\" preserveAspectRatio=\"none\" xlink:href=\"data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR42mO4I2Ijd8KGQc7mzq8TIgAitAVbplRddAAAAABJRU5ErkJggg==\"/>"
    "</pattern></defs></svg>";
constexpr Rgb solid{0x33, 0x66, 0x99}, crimson{220, 20, 60}, green{30, 200, 60}, blue{30, 60, 220}, amber{250, 200, 20};

std::span<const unsigned char> bytes(const char* text, std::size_t size) {
  return {reinterpret_cast<const unsigned char*>(text), size};
}

class SvgDocument : public ::testing::TestWithParam<float> {};

TEST_P(SvgDocument, DrawsFillsAndPatternImagesFittedEitherWay) {
  const float scale = GetParam();
  const auto fixture = bytes(fixture_svg, sizeof fixture_svg - 1);
  static constexpr char broken[] = "<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M0 0H9V9Z\"></svg>";
  const auto unreadable = bytes(broken, sizeof broken - 1);
  EXPECT_EQ(svg_intrinsic_size(fixture).width, 40);
  EXPECT_EQ(svg_intrinsic_size(fixture).height, 20);
  EXPECT_EQ(svg_intrinsic_size(unreadable).width, 0);

  const Rect exact{20, 10, 80, 40}, stretched{110, 10, 80, 80}, boxed{20, 55, 40, 40}, nothing{110, 95, 80, 20};
  const Picture picture = render(200, 120, scale, "document-" + std::to_string(std::lround(scale * 100)), [&](Direct2DCanvas& canvas) {
    canvas.clear({17 / 255.0f, 17 / 255.0f, 17 / 255.0f, 1});
    canvas.draw_svg(fixture, exact, ContentFit::Contain);
    canvas.draw_svg(fixture, stretched, ContentFit::Fill);
    canvas.draw_svg(fixture, boxed, ContentFit::Contain);  // 40 × 20 centred: 10 empty above and below
    canvas.draw_svg(unreadable, nothing, ContentFit::Fill);
  });
  ASSERT_EQ(picture.width, std::lround(200 * scale));
  // Where the drawing's point (u, v) lands in `box` when it is `w` × `h` there.
  const auto check = [&](const Rect& box, float w, float h, const char* which) {
    SCOPED_TRACE(which);
    const auto at = [&](double u, double v) { return picture.at((box.x + u * w / 40) * scale, (box.y + v * h / 20) * scale); };
    EXPECT_TRUE(close_to(at(10, 10), solid, 6));
    EXPECT_TRUE(close_to(at(2, 18), solid, 6));
    // Near each outer corner the image's own pixel, unblended (its edges are padded).
    EXPECT_TRUE(close_to(at(22, 2), crimson, 6));
    EXPECT_TRUE(close_to(at(38, 2), green, 6));
    EXPECT_TRUE(close_to(at(22, 18), blue, 6));
    EXPECT_TRUE(close_to(at(38, 18), amber, 6));
  };
  check(exact, 80, 40, "contained, exactly");
  check(stretched, 80, 80, "stretched");
  check(Rect{boxed.x, boxed.y + 10, 40, 20}, 40, 20, "contained, with room above and below");
  EXPECT_TRUE(close_to(picture.at(30 * scale, 58 * scale), background)) << "above the contained drawing";
  EXPECT_TRUE(close_to(picture.at(30 * scale, 92 * scale), background)) << "below the contained drawing";
  EXPECT_TRUE(close_to(picture.at(105 * scale, 30 * scale), background)) << "between the drawings";
  for (const double x : {115.0, 150.0, 185.0}) {
    EXPECT_TRUE(close_to(picture.at(x * scale, 105 * scale), background)) << "an unreadable document draws nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, SvgDocument, ::testing::Values(1.0f, 2.0f),
                         [](const auto& info) { return "percent" + std::to_string(std::lround(info.param * 100)); });

TEST(TextMeasure, WrapsAtTheWidthAndCountsLinesOfTheLineHeight) {
  const Size one = measure_text("Check you internet connection and try again.", 16, INFINITY);
  EXPECT_GT(one.width, 200);
  EXPECT_LT(one.width, 500);
  EXPECT_FLOAT_EQ(one.height, 16 * 1.3f);
  const Size wrapped = measure_text("Check you internet connection and try again.", 16, one.width / 2 + 20);
  EXPECT_LE(wrapped.width, one.width / 2 + 20);
  const float lines = wrapped.height / (16 * 1.3f);
  EXPECT_GE(lines, 2);
  EXPECT_FLOAT_EQ(lines, std::round(lines)) << "whole line boxes";
  EXPECT_EQ(measure_text("", 16, INFINITY).width, 0);
}

}  // namespace
}  // namespace kp::shell::win32

// Wine (8, over llvmpipe) now and then breaks its heap while unloading its Direct3D at process
// exit, after every test has passed; ending the process at once leaves the verdict to the tests.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
