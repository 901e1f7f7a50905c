// The Linux desktop's display scale, as the window reads it from GDK_SCALE and the X resources.
#include "shell/linux/desktop_look.hpp"

#include <gtest/gtest.h>

namespace kp::shell::linux_desktop {
namespace {

TEST(DisplayScale, FromGdkScaleElseXftDpi) {
  struct Case {
    const char* name;
    const char* gdk_scale;
    const char* resources;
    float scale;
  };
  const Case cases[] = {
      {"nothing set", nullptr, "", 1.0F},
      {"200 %", nullptr, "Xft.dpi:\t192\n", 2.0F},
      {"150 %, among other resources", nullptr, "Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 1.5F},
      {"the last line without its end", nullptr, "Xft.hinting:\t1\nXft.dpi: 120", 1.25F},
      {"a fraction", nullptr, "Xft.dpi:\t96.5\n", 1.0F},
      {"below 96 stays 100 %", nullptr, "Xft.dpi:\t72\n", 1.0F},
      {"beyond 400 % is held there", nullptr, "Xft.dpi:\t960\n", 4.0F},
      {"not a number", nullptr, "Xft.dpi:\tlarge\n", 1.0F},
      {"another resource that ends alike", nullptr, "MyXft.dpi:\t192\n", 1.0F},
      {"GDK_SCALE wins", "2", "Xft.dpi:\t96\n", 2.0F},
      {"a GDK_SCALE that is no whole number is ignored", "1.5", "Xft.dpi:\t192\n", 2.0F},
      {"GDK_SCALE empty", "", "Xft.dpi:\t144\n", 1.5F},
      {"GDK_SCALE zero", "0", "", 1.0F},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(display_scale(c.gdk_scale, c.resources), c.scale) << c.name;
}

TEST(HighContrastColours, WindowsOwnSchemes) {
  // "High Contrast White" and "High Contrast Black": text and background opposite, the
  // highlight standing out from both.
  const SystemColors light = high_contrast_colors(false), dark = high_contrast_colors(true);
  EXPECT_EQ(light.window, (Color{1, 1, 1, 1}));
  EXPECT_EQ(light.window_text, (Color{0, 0, 0, 1}));
  EXPECT_EQ(dark.window, (Color{0, 0, 0, 1}));
  EXPECT_EQ(dark.window_text, (Color{1, 1, 1, 1}));
  EXPECT_EQ(dark.highlight, from_colorref(0xFFEB1A));
  EXPECT_EQ(light.highlight, from_colorref(0x6E0037));
}

}  // namespace
}  // namespace kp::shell::linux_desktop
