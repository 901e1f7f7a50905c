/*
 * Checks how an install phase becomes what the user sees: first the functions for the status line,
 * the bar value and the failure sentence and button, then the element trees view_phase builds. The
 * trees are examined as data, without a window. `as` steps into a node of an expected kind,
 * body_of checks the frame that both screens share and returns the column where they differ, and
 * expect_bar checks the progress bar that comes first in that column.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/view.hpp"
#include "assets/assets.hpp"

namespace kp {
namespace {

// NaN is unequal to itself, so results made from it are checked through std::isnan or through the
// text they produce.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Throws if the node is of another kind, which ends the test as a failure. The result refers into
// the element and lives no longer than it.
template <class Kind>
const Kind& as(const shell::Element& element) {
  return std::get<Kind>(element->kind);
}

// Halves round to the even neighbour, so 12.5 gives 12 but 13.5 gives 14. The caption depends on
// the percentage before rounding: 89.6 reads 90% yet still says Downloading, while 90.0 says
// Installing. NaN says Installing, as it would when "below 90" is the test for Downloading,
// because NaN is below nothing. The text is not clamped, unlike the bar.
TEST(StatusLine, CaptionAndRoundedPercentage) {
  struct Case {
    float percentage;
    const char* line;
  };
  const Case cases[] = {
      {0.0F, "Summoning your personal Unicorns: (Downloading)... 0%"},
      {41.7F, "Summoning your personal Unicorns: (Downloading)... 42%"},
      {89.6F, "Summoning your personal Unicorns: (Downloading)... 90%"},
      {90.0F, "Summoning your personal Unicorns: (Installing)... 90%"},
      {12.5F, "Summoning your personal Unicorns: (Downloading)... 12%"},
      {13.5F, "Summoning your personal Unicorns: (Downloading)... 14%"},
      {104.2F, "Summoning your personal Unicorns: (Installing)... 104%"},
      {-3.0F, "Summoning your personal Unicorns: (Downloading)... -3%"},
      {kNaN, "Summoning your personal Unicorns: (Installing)... NaN%"},
      {123456.0F, "Summoning your personal Unicorns: (Installing)... 123456%"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line(c.percentage), c.line) << c.percentage;
}

TEST(ProgressBarValue, ClampsButPassesNaN) {
  EXPECT_EQ(progress_bar_value(104.2F), 100.0F);
  EXPECT_EQ(progress_bar_value(-3.0F), 0.0F);
  EXPECT_EQ(progress_bar_value(41.7F), 41.7F);
  // EXPECT_EQ could not check this, because NaN does not compare equal even to itself.
  EXPECT_TRUE(std::isnan(progress_bar_value(kNaN)));
}

// The kind decides sentence, label and message together. The three kinds the user can clear up
// send Retry; the other three share one sentence and send the address to open.
TEST(FailureScreen, SentenceAndButtonPerKind) {
  const std::optional<std::string> url = "https://dl.example.test/setup.exe";
  const std::string something_wrong = "Something went wrong. Try downloading Kestrelpix from the button below";
  struct Case {
    InstallerError kind;
    std::string sentence;
    std::string label;
    // Selects which message the button must carry: true for a Retry, false for a ManualDownload
    // with the address.
    bool retries;
  };
  const Case cases[] = {
      {InstallerError::Storage, "Not enough disk space.", "Try again", true},
      {InstallerError::Network, "Check you internet connection and try again.", "Try again", true},
      {InstallerError::KestrelpixRunning, "Please close Kestrelpix and try again.", "Try again", true},
      {InstallerError::Permission, something_wrong, "Download manually", false},
      {InstallerError::Serialization, something_wrong, "Download manually", false},
      {InstallerError::Others, something_wrong, "Download manually", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_sentence(c.kind), c.sentence);
    const FailureAction action = failure_action(c.kind, url);
    EXPECT_EQ(action.label, c.label);
    if (c.retries) {
      // std::get throws if the action carries the other message, so a label paired with the wrong
      // message fails here.
      EXPECT_TRUE(std::holds_alternative<progress::Retry>(std::get<DownloadProgressed>(action.message).progress));
    } else {
      EXPECT_EQ(std::get<ManualDownload>(action.message).url, *url);
    }
  }
}

// Label and message have to change together: with no address these kinds turn from "Download
// manually" into the retry the other kinds use.
TEST(FailureScreen, WithoutAKnownAddressOffersANewRunInsteadOfOpeningNothing) {
  for (InstallerError kind : {InstallerError::Permission, InstallerError::Serialization, InstallerError::Others}) {
    const FailureAction action = failure_action(kind, std::nullopt);
    EXPECT_EQ(action.label, "Try again");
    EXPECT_TRUE(std::holds_alternative<progress::Retry>(std::get<DownloadProgressed>(action.message).progress));
  }
}

// Returns the body column of a screen, checking the frame on the way.
const shell::ColumnNode& body_of(const shell::Element& root) {
  // The column returned at the end is part of `root`, so the caller must keep the root in a
  // variable while using it, as both screen tests do.
  const auto& frame = as<shell::ContainerNode>(root);
  EXPECT_EQ(frame.width.kind, shell::Length::Kind::Fill);
  EXPECT_EQ(frame.height.kind, shell::Length::Kind::Fill);
  EXPECT_EQ(frame.padding.top, 20.0F);
  EXPECT_EQ(frame.padding.left, 20.0F);
  EXPECT_EQ(frame.align_x, shell::Align::Center);
  EXPECT_EQ(frame.align_y, shell::Align::Center);
  const auto& main = as<shell::ColumnNode>(frame.child);
  EXPECT_EQ(main.spacing, 10.0F);
  EXPECT_EQ(main.align_items, shell::Align::Center);
  // An ASSERT cannot stand here, because it returns without a value and this function has to
  // return one. The at() calls below throw instead if a child is missing.
  EXPECT_EQ(main.children.size(), 2U);
  const auto& logo_column = as<shell::ColumnNode>(main.children.at(0));
  EXPECT_EQ(logo_column.padding.bottom, 20.0F);
  const auto& logo = as<shell::SvgNode>(logo_column.children.at(0));
  EXPECT_EQ(logo.width.kind, shell::Length::Kind::Fixed);
  EXPECT_EQ(logo.width.value, 100.0F);
  EXPECT_EQ(logo.height.value, 100.0F);
  EXPECT_EQ(logo.fit, shell::ContentFit::Fill);
  EXPECT_TRUE(std::ranges::equal(logo.document, assets::logo_svg())) << "not the compiled-in logo";
  const auto& body = as<shell::ColumnNode>(main.children.at(1));
  EXPECT_EQ(body.padding.right, 10.0F);
  EXPECT_EQ(body.spacing, 30.0F);
  return body;
}

// Exact float comparison works here because the expected values, 0 and 100, are exact in a float.
void expect_bar(const shell::Element& element, float value) {
  const auto& bar = as<shell::ProgressBarNode>(element);
  EXPECT_EQ(bar.start, 0.0F);
  EXPECT_EQ(bar.end, 100.0F);
  EXPECT_EQ(bar.value, value);
  EXPECT_EQ(bar.width.kind, shell::Length::Kind::Fill);
  EXPECT_EQ(bar.height.value, 6.0F);
}

TEST(Screens, ProgressScreenTree) {
  // 104.2 shows the two treatments side by side: the bar stops at 100 while the text goes on to
  // 104%.
  const auto root = view_phase(InProgress{104.2F}, std::nullopt);
  const auto& body = body_of(root);
  // Has to be an ASSERT, since the indexing below does not check its range.
  ASSERT_EQ(body.children.size(), 2U);
  expect_bar(body.children[0], 100.0F);
  EXPECT_EQ(as<shell::TextNode>(body.children[1]).content, "Summoning your personal Unicorns: (Installing)... 104%");
}

TEST(Screens, FailureScreenTreeWithEmptyBarSentenceAndButton) {
  const auto root = view_phase(Failed{InstallerError::Others}, std::string("https://dl.example.test/a.exe"));
  const auto& body = body_of(root);
  ASSERT_EQ(body.children.size(), 2U);
  // On failure the bar in the window is emptied, whereas the task bar shows a full one in the
  // error state.
  expect_bar(body.children[0], 0.0F);
  const auto& inner = as<shell::ColumnNode>(body.children[1]);
  EXPECT_EQ(inner.spacing, 30.0F);
  EXPECT_EQ(inner.padding.top, 0.0F);
  ASSERT_EQ(inner.children.size(), 2U);
  EXPECT_EQ(as<shell::TextNode>(inner.children[0]).content,
            "Something went wrong. Try downloading Kestrelpix from the button below");
  const auto& button = as<shell::ButtonNode>(inner.children[1]);
  EXPECT_EQ(as<shell::TextNode>(button.label).content, "Download manually");
  EXPECT_EQ(button.padding.left, 5.0F);
  // The button holds its message as std::any with a Message inside, the form a key press hands
  // back for InstallerApp::update.
  const auto message = std::any_cast<Message>(button.on_press);
  EXPECT_EQ(std::get<ManualDownload>(message).url, "https://dl.example.test/a.exe");
}

}  // namespace
}  // namespace kp
