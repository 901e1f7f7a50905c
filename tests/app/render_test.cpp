#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/installer_app.hpp"
#include "app/installer_theme.hpp"
#include "app/view.hpp"
#include "shell/render.hpp"
#include "shell/runtime.hpp"

namespace kp {
namespace {

using shell::Color;

// The default tolerance is three steps of an 8-bit channel, which leaves room for rounding.
bool near(const Color& a, const Color& b, float tolerance = 3.0F / 255.0F) {
  return std::fabs(a.r - b.r) <= tolerance && std::fabs(a.g - b.g) <= tolerance &&
         std::fabs(a.b - b.b) <= tolerance;
}

// The bar spans the window less the frame's and the body's paddings: 700 - 2 * 20 - 2 * 10.
constexpr int kBarWidth = 640;

// The most fill-coloured pixels on any one row: the filled part of the bar.
int fill_width(const shell::Image& image) {
  // Counting per row rather than over the whole image makes the result a width, whatever the bar's
  // height.
  int best = 0;
  for (int y = 0; y < image.height; ++y) {
    int fill = 0;
    for (int x = 0; x < image.width; ++x) {
      if (near(image.at(x, y), InstallerTheme::progress_fill, 6.0F / 255.0F)) ++fill;
    }
    best = std::max(best, fill);
  }
  return best;
}

// Scale 1 lets the tests compare pixel counts with layout sizes such as kBarWidth directly.
shell::Image render(const InstallPhase& phase, shell::Interaction interaction = {},
                    const std::optional<std::string>& url = std::nullopt) {
  const InstallerTheme theme;
  return shell::render_to_image(view_phase(phase, url), theme, shell::Settings{}, 1.0F, interaction);
}

TEST(Rendering, WindowBackgroundIsTheThemeBackground) {
  const auto image = render(InProgress{0.0F});
  const Color corner = image.at(3, 3);
  EXPECT_TRUE(near(corner, InstallerTheme::palette.background)) << corner.r * 255 << "," << corner.g * 255;
}

TEST(Rendering, ProgressBarFillFollowsThePercentage) {
  struct Case {
    float percentage;
    float share;
  };
  // 41.7 should fill 0.417 * 640 = 266.9 pixels, give or take 3. 104.2 expects the same 640 as
  // 100, so a percentage above the range must not change the full bar.
  for (const Case c : {Case{0.0F, 0.0F}, Case{41.7F, 0.417F}, Case{100.0F, 1.0F}, Case{104.2F, 1.0F}}) {
    const auto image = render(InProgress{c.percentage});
    EXPECT_NEAR(static_cast<float>(fill_width(image)), c.share * kBarWidth, 3.0F) << c.percentage;
  }
}

TEST(Rendering, FailureScreenShowsAnEmptyBar) {
  EXPECT_EQ(fill_width(render(Failed{InstallerError::Storage})), 0);
}

// The button on a failure screen: its centre, found by its at-rest colour.
std::pair<float, float> button_centre(const shell::Image& image) {
  long sx = 0, sy = 0, n = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (near(image.at(x, y), InstallerTheme::palette.button)) sx += x, sy += y, ++n;
    }
  }
  // With no match the mean would divide by zero. The negative pair makes the caller's ASSERT_GT on
  // cx stop the test.
  if (n == 0) return {-1.0F, -1.0F};
  return {static_cast<float>(sx) / static_cast<float>(n), static_cast<float>(sy) / static_cast<float>(n)};
}

TEST(Rendering, ButtonLooksAtRestHoveredAndPressed) {
  const InstallPhase failed = Failed{InstallerError::Network};
  const auto rest = render(failed);
  const auto [cx, cy] = button_centre(rest);
  ASSERT_GT(cx, 0.0F);
  // Sample a little left of centre so the label's glyphs are not in the way.
  const int sx = static_cast<int>(cx) - 40;
  const int sy = static_cast<int>(cy) - 6;
  EXPECT_TRUE(near(rest.at(sx, sy), InstallerTheme::palette.button));

  // The cursor goes to the centre measured on the resting image, and the same sample point is read
  // again, so only the colour may change.
  const auto hovered = render(failed, {.cursor = std::pair{cx, cy}, .mouse_down = false});
  EXPECT_TRUE(near(hovered.at(sx, sy), InstallerTheme::palette.button_hover));

  // A pressed button is expected to keep the hover colour, not to take one of its own.
  const auto pressed = render(failed, {.cursor = std::pair{cx, cy}, .mouse_down = true});
  EXPECT_TRUE(near(pressed.at(sx, sy), InstallerTheme::palette.button_hover));

  const auto away = render(failed, {.cursor = std::pair{5.0F, 5.0F}, .mouse_down = false});
  EXPECT_TRUE(near(away.at(sx, sy), InstallerTheme::palette.button));
}

TEST(Rendering, LogoIsDrawnWithItsPictureInAHundredPixelBox) {
  const auto image = render(InProgress{0.0F});
  const Color window = image.at(2, 2);
  // The extremes start reversed, so the first differing pixel sets all four, and max_x stays -1 if
  // nothing was drawn.
  int min_x = image.width, max_x = -1, min_y = image.height, max_y = -1, colourful = 0;
  // Only the top 200 rows are searched, so that anything drawn lower down does not widen the
  // measured box.
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const Color c = image.at(x, y);
      if (near(c, window, 2.0F / 255.0F)) continue;
      min_x = std::min(min_x, x), max_x = std::max(max_x, x);
      min_y = std::min(min_y, y), max_y = std::max(max_y, y);
      // Grey has equal red and blue, so a clear gap between them marks a coloured pixel.
      if (std::fabs(c.r - c.b) > 0.15F) ++colourful;
    }
  }
  ASSERT_GE(max_x, 0) << "nothing drawn where the logo belongs";
  EXPECT_LE(max_x - min_x + 1, 100);
  EXPECT_LE(max_y - min_y + 1, 100);
  EXPECT_GE(max_x - min_x + 1, 80);  // stretched to the box, not kept at 32 by 30 proportions
  EXPECT_GE(max_y - min_y + 1, 50);  // the bird leaves the top and bottom of its box open
  EXPECT_GT(colourful, 1000);  // the embedded picture shows, not a flat fill
  EXPECT_NEAR((min_x + max_x) / 2.0, 350.0, 2.0);  // centred horizontally
}

TEST(UpdateCycle, ABatchEndingInAFailureStopsThePipelineOnceAndBuildsOneScreen) {
  // The counters stand outside the inner block because the stream refers to them and they are read
  // after the runtime is gone.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  auto pipeline = std::make_shared<Pipeline>();
  pipeline->installer_stream = [&](std::stop_token stop, const std::function<bool(Progress)>&) {
    ++starts;
    // If the stop was requested before this line, the callback runs at once in the constructor, so
    // that stop is counted too.
    std::stop_callback on_stop(stop, [&] { ++stops; });
    // Waits like a real stream does: until the runtime stops it.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate is never true, so only the stop token ends the wait.
    woken.wait(lock, stop, [] { return false; });
  };
  {
    shell::Runtime runtime;
    shell::AppDriver<InstallerApp> driver(InstallerApp(InProgress{0.0F}, pipeline), runtime);
    driver.start();
    ASSERT_EQ(runtime.running().size(), 1U);
    const shell::Element first_view = driver.view();

    // All three are posted before run_batch(), and the failure comes last, so it decides the phase
    // the batch ends in.
    runtime.post(std::any(Message{DownloadProgressed{progress::Advanced{30.0F}}}));
    runtime.post(std::any(Message{DownloadProgressed{progress::Advanced{31.0F}}}));
    runtime.post(std::any(Message{DownloadProgressed{progress::Errored{InstallerError::Network}}}));
    ASSERT_TRUE(driver.run_batch());

    const auto* failed = std::get_if<Failed>(&driver.app().phase());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error, InstallerError::Network);
    EXPECT_TRUE(runtime.running().empty());
    EXPECT_NE(driver.view(), first_view);  // rebuilt after the batch

    // Try again: a fresh run of the pipeline starts.
    runtime.post(std::any(Message{DownloadProgressed{progress::Retry{}}}));
    ASSERT_TRUE(driver.run_batch());
    EXPECT_EQ(runtime.running().size(), 1U);
    runtime.shutdown();
  }
  // start() and the retry make two starts; the failure and the shutdown make two stops.
  EXPECT_EQ(starts.load(), 2);
  EXPECT_EQ(stops.load(), 2);
}

}  // namespace
}  // namespace kp
