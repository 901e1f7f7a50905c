// High contrast: the system's colours in place of the application's palette, borders where a
// part would otherwise be told apart by its colour alone.
#include "shell/high_contrast.hpp"

#include <gtest/gtest.h>

#include "app/installer_theme.hpp"
#include "shell/render.hpp"
#include "test_theme.hpp"

namespace kp::shell {
namespace {

using namespace kp::shell::testing;

// Windows' "High Contrast Black" and "High Contrast White" schemes, as GetSysColor reports them.
const SystemColors black_scheme{
    .window = from_colorref(0x000000), .window_text = from_colorref(0xFFFFFF),
    .button_face = from_colorref(0x000000), .button_text = from_colorref(0xFFFFFF),
    .highlight = from_colorref(0xFFEB1A), .highlight_text = from_colorref(0x000000),
    .hot_light = from_colorref(0x00FFFF)};
const SystemColors white_scheme{
    .window = from_colorref(0xFFFFFF), .window_text = from_colorref(0x000000),
    .button_face = from_colorref(0xFFFFFF), .button_text = from_colorref(0x000000),
    .highlight = from_colorref(0x37006E), .highlight_text = from_colorref(0xFFFFFF),
    .hot_light = from_colorref(0x9F0000)};

TEST(HighContrast, ColorrefIsBlueGreenRedFromTheTop) {
  EXPECT_EQ(from_colorref(0x00CC8844), (Color{0x44 / 255.0F, 0x88 / 255.0F, 0xCC / 255.0F, 1.0F}));
  EXPECT_EQ(from_colorref(0xFF000000), (Color{0, 0, 0, 1.0F})) << "the top byte is no colour";
}

TEST(HighContrast, EveryPartInTheSystemsColoursWithTheApplicationsShapes) {
  const InstallerTheme app;
  for (const SystemColors& scheme : {black_scheme, white_scheme}) {
    const HighContrastTheme theme(app, scheme);
    EXPECT_EQ(theme.window().background, scheme.window);
    EXPECT_EQ(theme.window().text, scheme.window_text);
    struct Case {
      ButtonStatus status;
      Color background, label, border;
    };
    const Case cases[] = {
        {ButtonStatus::Active, scheme.button_face, scheme.button_text, scheme.button_text},
        {ButtonStatus::Hovered, scheme.highlight, scheme.highlight_text, scheme.hot_light},
        {ButtonStatus::Pressed, scheme.highlight, scheme.highlight_text, scheme.hot_light},
    };
    for (const Case& c : cases) {
      const ButtonAppearance look = theme.button(c.status);
      EXPECT_EQ(look.background, c.background);
      EXPECT_EQ(look.text_color, c.label);
      EXPECT_EQ(look.border_color, c.border);
      EXPECT_GT(look.border_width, 0.0F) << "a button at rest on a background of its own colour still shows";
      EXPECT_EQ(look.radius, app.button(c.status).radius);
    }
    const ProgressBarAppearance bar = theme.progress_bar();
    EXPECT_EQ(bar.track, scheme.window);
    EXPECT_EQ(bar.fill, scheme.highlight);
    EXPECT_EQ(bar.border_color, scheme.window_text);
    EXPECT_GT(bar.border_width, 0.0F) << "the empty track shows against the window";
    EXPECT_EQ(bar.radius, app.progress_bar().radius);
    EXPECT_EQ(theme.focus_ring().color, scheme.window_text);
    EXPECT_EQ(theme.focus_ring().offset, app.focus_ring().offset);
    // Containers stay transparent, as the application draws them.
    EXPECT_FALSE(theme.container().background.has_value());
  }
}

TEST(HighContrast, TheBarsTrackAndTheButtonAreDrawnWithBorders) {
  const TestTheme base;
  const HighContrastTheme theme(base, white_scheme);
  const Element root = container(
      column({progress_bar(0, 100, 50, {.width = Length::fixed(200), .height = Length::fixed(30)}),
              button(text(""), std::string("press"), {.width = Length::fixed(100), .height = Length::fixed(40)})},
             {.spacing = 10}),
      {.padding = Padding::all(10)});
  const Image image = render_to_image(root, theme, Settings{.width = 220, .height = 100});
  EXPECT_TRUE(near(image.at(5, 25), white_scheme.window)) << "the window";
  EXPECT_TRUE(near(image.at(10, 25), white_scheme.window_text)) << "the bar's left border";
  EXPECT_TRUE(near(image.at(209, 25), white_scheme.window_text)) << "the bar's right border, over the empty track";
  EXPECT_TRUE(near(image.at(150, 25), white_scheme.window)) << "the empty track";
  EXPECT_TRUE(near(image.at(60, 25), white_scheme.highlight)) << "the fill";
  EXPECT_TRUE(near(image.at(10, 70), white_scheme.button_text)) << "the button's border";
  EXPECT_TRUE(near(image.at(60, 70), white_scheme.button_face)) << "the button's face";
}

}  // namespace
}  // namespace kp::shell
