// The accessibility tree of the application's real screens, and the events between them.
#include "shell/accessibility.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/view.hpp"

namespace kp::shell {
namespace {

constexpr const char* title = "Kestrelpix Downloader";
constexpr ScreenPlacement placement{.x = 100, .y = 50, .scale = 1.5F};

AccessibilityTree tree_of(const InstallPhase& phase, const std::optional<std::string>& address = std::nullopt,
                          ScreenPlacement at = placement) {
  const Element root = view_phase(phase, address);
  const LayoutNode laid = layout(root, Size{700, 450}, 16.0F);
  Focus focus;
  focus.follow(root);
  return accessibility_tree(title, root, laid, focus.path(), at);
}

// One line per node: role, name, value, states, so a table can say what a screen reader finds.
std::vector<std::string> outline(const AccessibilityTree& tree) {
  static const char* const roles[] = {"window", "text", "progress bar", "button", "image"};
  std::vector<std::string> lines;
  for (const AccessibleNode& node : tree.nodes) {
    std::string line = roles[static_cast<int>(node.role)];
    if (!node.name.empty()) line += " \"" + node.name + "\"";
    if (!node.description.empty()) line += " (" + node.description + ")";
    if (node.role == AccessibleRole::ProgressBar) {
      line += " " + (node.value ? node.value_text() : "no value") + " of " + std::to_string(node.minimum) + ".." +
              std::to_string(node.maximum);
    }
    if (node.decorative) line += " decorative";
    if (node.alert) line += " alert";
    if (node.focusable) line += node.focused ? " focused" : " focusable";
    lines.push_back(line);
  }
  return lines;
}

const std::string image = "image decorative";
const std::string window = "window \"Kestrelpix Downloader\"";
const std::string downloading = "window \"Kestrelpix Downloader\" (Downloading)";
const std::string installing = "window \"Kestrelpix Downloader\" (Installing)";
std::string bar(const std::string& value, const char* stage = nullptr) {
  return std::string("progress bar \"Download progress\"") + (stage ? std::string(" (") + stage + ")" : "") + " " + value +
         " of 0..100";
}

TEST(AccessibilityTree, EachScreenAsAScreenReaderFindsIt) {
  const std::optional<std::string> manual = "https://dl.example.test/setup.exe";
  struct Case {
    const char* name;
    InstallPhase phase;
    std::vector<std::string> outline;
  };
  const Case cases[] = {
      {"looking up", InProgress{0.0F},
       {downloading, image, bar("0%", "Downloading"), "text \"Summoning your personal Unicorns: (Downloading)... 0%\""}},
      {"downloading", InProgress{41.7F},
       {downloading, image, bar("42%", "Downloading"),
        "text \"Summoning your personal Unicorns: (Downloading)... 42%\""}},
      {"just under 90", InProgress{89.6F},
       {downloading, image, bar("90%", "Downloading"),
        "text \"Summoning your personal Unicorns: (Downloading)... 90%\""}},
      {"a half rounds to even", InProgress{12.5F},
       {downloading, image, bar("12%", "Downloading"),
        "text \"Summoning your personal Unicorns: (Downloading)... 12%\""}},
      {"installing", InProgress{90.0F},
       {installing, image, bar("90%", "Installing"), "text \"Summoning your personal Unicorns: (Installing)... 90%\""}},
      {"beyond the end", InProgress{104.2F},
       {installing, image, bar("100%", "Installing"),
        "text \"Summoning your personal Unicorns: (Installing)... 104%\""}},
      {"not a number", InProgress{std::numeric_limits<float>::quiet_NaN()},
       {installing, image, bar("no value", "Installing"),
        "text \"Summoning your personal Unicorns: (Installing)... NaN%\""}},
      // The sentence is the focused button's description: readers say it with the button.
      {"failed: try again", Failed{InstallerError::Network},
       {window, image, bar("0%"), "text \"Check you internet connection and try again.\" alert",
        "button \"Try again\" (Check you internet connection and try again.) focused"}},
      {"failed: download manually", Failed{InstallerError::Others},
       {window, image, bar("0%"),
        "text \"Something went wrong. Try downloading Kestrelpix from the button below\" alert",
        "button \"Download manually\" (Something went wrong. Try downloading Kestrelpix from the button below) focused"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outline(tree_of(c.phase, manual)), c.outline) << c.name;
  }
}

TEST(AccessibilityTree, TheButtonsActionIsTheMessageAClickSends) {
  const AccessibilityTree retry = tree_of(Failed{InstallerError::Storage});
  const auto* message = std::any_cast<Message>(&retry.nodes.back().action);
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(std::holds_alternative<progress::Retry>(std::get<DownloadProgressed>(*message).progress));

  const AccessibilityTree manual = tree_of(Failed{InstallerError::Permission}, "https://dl.example.test/a.exe");
  EXPECT_EQ(std::get<ManualDownload>(std::any_cast<Message>(manual.nodes.back().action)).url,
            "https://dl.example.test/a.exe");
  // Nothing but the button acts.
  for (std::size_t i = 0; i + 1 < manual.nodes.size(); ++i) EXPECT_FALSE(manual.nodes[i].action.has_value()) << i;
}

TEST(AccessibilityTree, BoundsAreOnTheScreenAtTheWindowsScale) {
  const Element root = view_phase(Failed{InstallerError::Network}, std::nullopt);
  const LayoutNode laid = layout(root, Size{700, 450}, 16.0F);
  const AccessibilityTree tree = tree_of(Failed{InstallerError::Network});
  // The window's client area, 700 × 450 logical pixels at 150 %.
  EXPECT_EQ(tree.window().bounds, (ScreenRect{100, 50, 1050, 675}));
  const AccessibleNode& button = tree.nodes.back();
  const Rect& logical = node_at(laid, button.path)->bounds;
  EXPECT_EQ(button.bounds.x, 100 + static_cast<int>(std::floor(logical.x * 1.5F)));
  EXPECT_EQ(button.bounds.y, 50 + static_cast<int>(std::floor(logical.y * 1.5F)));
  EXPECT_GE(button.bounds.width, static_cast<int>(logical.width * 1.5F));
  EXPECT_LE(button.bounds.width, static_cast<int>(logical.width * 1.5F) + 2);
  // Every child lies inside the window, and hit testing finds the button at its centre.
  for (const AccessibleNode& node : tree.nodes) {
    EXPECT_GE(node.bounds.x, 100);
    EXPECT_LE(node.bounds.x + node.bounds.width, 1150);
  }
  EXPECT_EQ(tree.at(button.bounds.x + button.bounds.width / 2, button.bounds.y + button.bounds.height / 2),
            tree.nodes.size() - 1);
  EXPECT_EQ(tree.at(101, 51), 0u);        // the window's own corner
  EXPECT_EQ(tree.at(99, 51), std::nullopt);  // outside it
}

using Kind = AccessibilityEventKind;

TEST(AccessibilityEvents, FromScreenToScreen) {
  const InstallPhase failed_network = Failed{InstallerError::Network};
  struct Case {
    const char* name;
    std::optional<InstallPhase> before;  // nullopt: the window's first tree
    InstallPhase after;
    std::vector<AccessibilityEvent> events;
  };
  // Ids: 0 the window, 1 the logo, 2 the bar, 3 the status line or the sentence, 4 the button.
  const Case cases[] = {
      {"the first progress screen", std::nullopt, InProgress{0.0F}, {}},
      {"the first screen is a failure", std::nullopt, failed_network, {{Kind::Alert, 3}, {Kind::FocusChanged, 4}}},
      {"a new whole percent", InProgress{0.0F}, InProgress{41.7F}, {{Kind::ValueChanged, 2}, {Kind::NameChanged, 3}}},
      {"the same whole percent", InProgress{41.6F}, InProgress{41.9F}, {}},
      {"no new value past the end", InProgress{100.0F}, InProgress{104.2F}, {{Kind::NameChanged, 3}}},
      {"downloading to installing",
       InProgress{89.6F},
       InProgress{90.0F},
       {{Kind::DescriptionChanged, 0}, {Kind::DescriptionChanged, 2}, {Kind::NameChanged, 3}}},
      // The logo and the bar stay (the bar empties, its stage goes); the status line goes, the
      // sentence and the button come.
      {"the failure screen appears",
       InProgress{41.7F},
       failed_network,
       {{Kind::DescriptionChanged, 0},
        {Kind::ChildrenChanged, 0},
        {Kind::DescriptionChanged, 2},
        {Kind::ValueChanged, 2},
        {Kind::Alert, 3},
        {Kind::FocusChanged, 4}}},
      {"another failure sentence",
       Failed{InstallerError::Storage},
       failed_network,
       {{Kind::NameChanged, 3}, {Kind::Alert, 3}, {Kind::DescriptionChanged, 4}}},
      // The button goes with the focus: the window itself has it.
      {"try again: the progress screen returns",
       failed_network,
       InProgress{0.0F},
       {{Kind::DescriptionChanged, 0}, {Kind::ChildrenChanged, 0}, {Kind::DescriptionChanged, 2}, {Kind::FocusChanged, 0}}},
  };
  for (const Case& c : cases) {
    const std::optional<AccessibilityTree> before =
        c.before ? std::optional(tree_of(*c.before)) : std::nullopt;
    EXPECT_EQ(accessibility_events(before ? &*before : nullptr, tree_of(c.after)), c.events) << c.name;
  }
}

TEST(AccessibilityEvents, TheTitleAndTheFocusOfTheirOwn) {
  const Element root = view_phase(Failed{InstallerError::Network}, std::nullopt);
  const LayoutNode laid = layout(root, Size{700, 450}, 16.0F);
  const AccessibilityTree focused = tree_of(Failed{InstallerError::Network});
  const AccessibilityTree unfocused = accessibility_tree(title, root, laid, std::nullopt, placement);
  const AccessibilityTree renamed = accessibility_tree("Another title", root, laid, focused.nodes.back().path, placement);
  EXPECT_EQ(accessibility_events(&unfocused, focused), (std::vector<AccessibilityEvent>{{Kind::FocusChanged, 4}}));
  // The focus left the button: the window itself has it.
  EXPECT_EQ(accessibility_events(&focused, unfocused), (std::vector<AccessibilityEvent>{{Kind::FocusChanged, 0}}));
  EXPECT_EQ(accessibility_events(&focused, renamed), (std::vector<AccessibilityEvent>{{Kind::NameChanged, 0}}));
}

TEST(AccessibilityTracker, HandsOnWhatChangedAndNothingElse) {
  AccessibilityTracker tracker;
  const auto first = tracker.next(tree_of(InProgress{41.6F}));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->events.empty());
  EXPECT_EQ(first->tree, tracker.current());
  // The same words: nothing to hand on, however often the frame is drawn.
  EXPECT_FALSE(tracker.next(tree_of(InProgress{41.9F})));
  // The window moved: a new snapshot with new bounds, but nothing to announce.
  const auto moved = tracker.next(tree_of(InProgress{41.9F}, std::nullopt, {.x = 300, .y = 50, .scale = 1.5F}));
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->events.empty());
  EXPECT_EQ(moved->tree->window().bounds.x, 300);
  const auto failed = tracker.next(tree_of(Failed{InstallerError::Network}, std::nullopt, {.x = 300, .y = 50, .scale = 1.5F}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->events[1], (AccessibilityEvent{Kind::ChildrenChanged, 0}));
  // Earlier snapshots stay as they were for whoever still reads them.
  EXPECT_EQ(first->tree->nodes.size(), 4u);
  EXPECT_EQ(first->tree->nodes[3].name, "Summoning your personal Unicorns: (Downloading)... 42%");
}

}  // namespace
}  // namespace kp::shell
