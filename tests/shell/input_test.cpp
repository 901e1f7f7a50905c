// The shared input rules every window backend follows: focus, keys and where a drag may begin.
#include "shell/input.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell/render.hpp"
#include "test_theme.hpp"

namespace kp::shell {
namespace {

using namespace kp::shell::testing;

// A column of a text and the given buttons, 100 × 40 each, in a 300 × 300 window; each button's
// message is its label.
Element buttons(std::vector<std::string> labels) {
  std::vector<Element> children{text("words")};
  for (const std::string& label : labels) {
    children.push_back(button(text(label), std::string(label), {.width = Length::fixed(100), .height = Length::fixed(40)}));
  }
  return container(column(std::move(children), {.spacing = 10, .align_items = Align::Center}),
                   {.width = Length::fill(), .height = Length::fill(), .align_x = Align::Center, .align_y = Align::Center});
}

WidgetPath focus_path_of(const Element& root) {
  Focus focus;
  focus.follow(root);
  return focus.path().value();
}

std::string pressed(const Focus::Outcome& outcome) {
  return outcome.message ? std::any_cast<std::string>(*outcome.message) : "";
}

TEST(Focus, KeysOnTheOneButton) {
  const Element root = buttons({"Try again"});
  struct Case {
    Key key;
    bool shift, repeat;
    std::string press;
  };
  const Case cases[] = {
      {Key::Enter, false, false, "Try again"}, {Key::Space, false, false, "Try again"},
      {Key::Enter, true, false, "Try again"},  {Key::Enter, false, true, ""},
      {Key::Space, false, true, ""},           {Key::Tab, false, false, ""},
      {Key::Tab, true, false, ""},             {Key::Other, false, false, ""},
  };
  for (const Case& c : cases) {
    Focus focus;
    focus.follow(root);
    const WidgetPath before = focus.path().value();
    const Focus::Outcome outcome = focus.key_down(root, c.key, c.shift, c.repeat);
    EXPECT_EQ(pressed(outcome), c.press) << static_cast<int>(c.key) << " shift " << c.shift << " repeat " << c.repeat;
    EXPECT_FALSE(outcome.redraw) << "a lone button keeps the focus";
    EXPECT_EQ(focus.path(), before);
  }
}

TEST(Focus, TabRoundsTheButtonsAndANewViewKeepsOrResetsIt) {
  const Element three = buttons({"a", "b", "c"});
  Focus focus;
  focus.follow(three);
  EXPECT_EQ(pressed(focus.key_down(three, Key::Enter, false, false)), "a") << "the first button has it at first";
  std::string order;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(focus.key_down(three, Key::Tab, false, false).redraw);
    order += pressed(focus.key_down(three, Key::Space, false, false));
  }
  EXPECT_EQ(order, "bcab");
  EXPECT_TRUE(focus.key_down(three, Key::Tab, true, false).redraw);
  EXPECT_EQ(pressed(focus.key_down(three, Key::Enter, false, false)), "a") << "Shift+Tab goes back";

  focus.key_down(three, Key::Tab, false, false);  // on "b"
  focus.follow(buttons({"x", "y", "z"}));
  EXPECT_EQ(pressed(focus.key_down(buttons({"x", "y", "z"}), Key::Enter, false, false)), "y")
      << "a new view with a button at the same place keeps the focus there";
  focus.follow(buttons({"only"}));
  EXPECT_EQ(pressed(focus.key_down(buttons({"only"}), Key::Enter, false, false)), "only")
      << "the focused place has no button any more: back to the first";

  const Element none = buttons({});
  focus.follow(none);
  EXPECT_EQ(focus.path(), std::nullopt);
  const Focus::Outcome outcome = focus.key_down(none, Key::Enter, false, false);
  EXPECT_FALSE(outcome.message.has_value());
  EXPECT_FALSE(focus.key_down(none, Key::Tab, false, false).redraw);
}

TEST(WindowDragging, BackgroundDragsButtonsAndOutsideDoNot) {
  const Element root = buttons({"b"});
  const LayoutNode tree = layout(root, Size{300, 300}, 16);
  const Rect button_box = node_at(tree, focus_path_of(root))->bounds;
  struct Case {
    float x, y;
    bool drags;
  };
  const Case cases[] = {
      {5, 5, true},
      {295, 295, true},
      {button_box.x + 1, button_box.y + 1, false},
      {button_box.x + button_box.width / 2, button_box.y + button_box.height / 2, false},
      {button_box.x - 1, button_box.y + 1, true},
      {-1, 5, false},
      {300, 5, false},
  };
  for (const Case& c : cases) EXPECT_EQ(drags_window_at(root, tree, c.x, c.y), c.drags) << c.x << "," << c.y;

  WindowDrag drag;
  EXPECT_EQ(drag.moved_to({10, 10}), std::nullopt);
  drag.begin(DragStart{.window = {100, 200}, .pointer = {150, 260}});
  EXPECT_EQ(drag.moved_to({190, 230}), (Point{140, 170}));
  EXPECT_EQ(drag.moved_to({0, 0}), (Point{-50, -60}));
  drag.end();
  EXPECT_EQ(drag.moved_to({190, 230}), std::nullopt);
}

TEST(FocusRing, DrawnOutsideTheFocusedButtonInTheThemesColour) {
  TestTheme theme;  // ring: the window's text colour (green), 2 wide, 2 outside the button
  const Element root = buttons({"b"});
  const Image image = render_to_image(root, theme, Settings{.width = 300, .height = 300}, 1.0f,
                                      Interaction{.cursor = std::nullopt, .mouse_down = false, .keyboard_used = true});
  const LayoutNode tree = layout(root, Size{300, 300}, Settings{}.default_text_size);
  const Rect box = node_at(tree, focus_path_of(root))->bounds;
  const int mid_y = static_cast<int>(box.y + box.height / 2);
  const int left = static_cast<int>(box.x);
  EXPECT_TRUE(near(image.at(left - 3, mid_y), green)) << "the ring";
  EXPECT_TRUE(near(image.at(left - 1, mid_y), black)) << "the gap between ring and button";
  EXPECT_TRUE(near(image.at(left + 1, mid_y), red)) << "the button itself as its theme draws it";
  EXPECT_TRUE(near(image.at(left - 6, mid_y), black)) << "nothing beyond the ring";
  const Image at_rest = render_to_image(root, theme, Settings{.width = 300, .height = 300});
  EXPECT_TRUE(near(at_rest.at(left - 3, mid_y), black)) << "no ring before the keyboard is used";
}

}  // namespace
}  // namespace kp::shell
