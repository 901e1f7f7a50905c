#include "shell/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "shell/widgets.hpp"

namespace kp::shell {
namespace {

Element box(float w, float h) { return column({}, {.width = Length::fixed(w), .height = Length::fixed(h)}); }

// A centred frame around a shrinking column holding a Fill bar, a fixed box and a button.
TEST(Layout, PlacesFillShrinkFixedPaddingSpacingAndCentring) {
  const Element root = container(
      column({progress_bar(0, 100, 0, {.width = Length::fill(), .height = Length::fixed(6)}), box(50, 20),
              button(box(30, 10), 1)},
             {.spacing = 10, .padding = Padding::all(10), .align_items = Align::Center}),
      {.width = Length::fill(), .height = Length::fill(), .padding = Padding::all(20), .align_x = Align::Center,
       .align_y = Align::Center});

  const LayoutNode tree = layout(root, {400, 300}, 16);
  EXPECT_EQ(tree.bounds, (Rect{0, 0, 400, 300}));
  const LayoutNode& col = tree.children.at(0);
  // The Fill bar takes the width the container offers (360 minus the column's padding), which
  // makes the shrinking column that wide; its height is the children plus spacing and padding.
  EXPECT_EQ(col.bounds, (Rect{20, 107, 360, 86}));
  EXPECT_EQ(col.children.at(0).bounds, (Rect{30, 117, 340, 6}));
  EXPECT_EQ(col.children.at(1).bounds, (Rect{175, 133, 50, 20}));
  // The button shrinks to its label plus 5 on every side.
  const LayoutNode& btn = col.children.at(2);
  EXPECT_EQ(btn.bounds, (Rect{180, 163, 40, 20}));
  EXPECT_EQ(btn.children.at(0).bounds, (Rect{185, 168, 30, 10}));
}

TEST(Layout, AlignsToStartAndEnd) {
  const auto place = [](Align align) {
    return layout(container(box(40, 10), {.width = Length::fill(), .height = Length::fill(), .align_x = align,
                                          .align_y = align}),
                  {200, 100}, 16)
        .children.at(0)
        .bounds;
  };
  EXPECT_EQ(place(Align::Start), (Rect{0, 0, 40, 10}));
  EXPECT_EQ(place(Align::End), (Rect{160, 90, 40, 10}));
}

TEST(Layout, FillChildrenShareTheRemainingHeight) {
  const LayoutNode tree = layout(column({box(10, 50), column({}, {.width = Length::fill(), .height = Length::fill()}),
                                         column({}, {.width = Length::fixed(5), .height = Length::fill()})},
                                        {.spacing = 10, .width = Length::fixed(100), .height = Length::fixed(200)}),
                                 {400, 400}, 16);
  // 200 - 50 - 2 × 10 spacing = 130, halved between the two Fill children.
  EXPECT_EQ(tree.children.at(1).bounds, (Rect{0, 60, 100, 65}));
  EXPECT_EQ(tree.children.at(2).bounds, (Rect{0, 135, 5, 65}));
}

TEST(Layout, FixedSizesNeverExceedWhatTheParentOffers) {
  const LayoutNode tree = layout(container(box(500, 50)), {400, 300}, 16);
  EXPECT_EQ(tree.children.at(0).bounds, (Rect{0, 0, 400, 50}));
}

TEST(Layout, PaddingSqueezesTheChildAndGivesWayWhenWiderThanTheBox) {
  const auto child_of = [](float width) {
    return layout(container(box(90, 10), {.width = Length::fixed(width), .padding = Padding::all(20)}), {400, 300}, 16)
        .children.at(0)
        .bounds;
  };
  EXPECT_EQ(child_of(100), (Rect{20, 20, 60, 10}));
  // 30 pixels cannot hold 20 on each side: the padding shrinks to half the box.
  EXPECT_EQ(child_of(30), (Rect{15, 20, 0, 10}));
}

TEST(Layout, TextLinesAreOnePointThreeTimesTheSizeAndWrapToTheWidth) {
  const Rect one_line = layout(text("Kestrelpix"), {400, 300}, 16).bounds;
  EXPECT_FLOAT_EQ(one_line.height, 16 * 1.3f);
  EXPECT_GT(one_line.width, 40);
  EXPECT_LT(one_line.width, 120);

  EXPECT_FLOAT_EQ(layout(text("Kestrelpix", {.size = 10}), {400, 300}, 16).bounds.height, 13);

  const LayoutNode wrapped = layout(
      column({text("Summoning your personal Unicorns: (Downloading)... 42%")}, {.width = Length::fixed(120)}),
      {400, 300}, 16);
  const Rect lines = wrapped.children.at(0).bounds;
  EXPECT_LE(lines.width, 120);
  EXPECT_GE(lines.height, 3 * 16 * 1.3f);
  const float line_count = lines.height / (16 * 1.3f);
  EXPECT_NEAR(line_count, std::round(line_count), 1e-3);
}

}  // namespace
}  // namespace kp::shell
