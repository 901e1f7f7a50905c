/*
 * Builds the whole screen from the phase and the address, keeping no state between calls.
 * view_phase sets the logo above a body: a bar with a status line while in progress, or an empty
 * bar, a sentence and a button after a failure. The wording, the rounding and the choice of button
 * sit in small functions that take plain values, apart from the layout that uses them.
 */
#include "app/view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "assets/assets.hpp"

namespace kp {
namespace {

using shell::Align;
using shell::Element;
using shell::Length;
using shell::Padding;

Element column(std::vector<Element> children, float spacing, float padding) {
  return shell::column(std::move(children),
                       {.spacing = spacing, .padding = Padding::all(padding), .align_items = Align::Center});
}

// `stage`: what a screen reader hears the bar is at ("Downloading", "Installing"); none on the
// failure screen, whose sentence says it.
Element progress_bar(float value, std::string stage = {}) {
  return shell::progress_bar(
      0.0F, 100.0F, value,
      {.width = Length::fill(), .height = Length::fixed(6.0F), .label = "Download progress", .stage = std::move(stage)});
}

Element logo() {
  // Stretched to the 100 by 100 box; the drawing's own 32 by 30 proportions are not kept.
  return shell::svg(assets::logo_svg(), {.width = Length::fixed(100.0F),
                                         .height = Length::fixed(100.0F),
                                         .fit = shell::ContentFit::Fill});
}

Element progress_body(float percentage) {
  // The bar gets the clamped value but the text the reported one, so 104 fills the bar and reads
  // "104%".
  return column({progress_bar(progress_bar_value(percentage), std::string(progress_caption(percentage))),
                 shell::text(status_line(percentage))},
                30.0F, 10.0F);
}

Element failure_body(InstallerError kind, const std::optional<std::string>& address) {
  FailureAction action = failure_action(kind, address);
  Element button = shell::button(shell::text(std::string(action.label)), std::any(std::move(action.message)));
  // The sentence is what went wrong: spoken at once when the screen appears.
  Element sentence = shell::text(std::string(failure_sentence(kind)), {.alert = true});
  // No padding here, since the outer column already adds 10 around both the bar and this group.
  Element inner = column({std::move(sentence), std::move(button)}, 30.0F, 0.0F);
  return column({progress_bar(0.0F), std::move(inner)}, 30.0F, 10.0F);
}

}  // namespace

std::string_view progress_caption(float percentage) {
  // The limit belongs to the second stage: 89.9 is "Downloading", 90 is "Installing".
  return percentage < 90.0F ? "Downloading" : "Installing";
}

std::string percentage_text(float percentage) {
  // Handled first so that the text has this spelling; fmt would write "nan".
  if (std::isnan(percentage)) return "NaN";
  // nearbyint in the default rounding mode sends an exact half to the even neighbour.
  return fmt::format("{:.0f}", std::nearbyint(static_cast<double>(percentage)));
}

std::string status_line(float percentage) {
  return fmt::format("Summoning your personal Unicorns: ({})... {}%", progress_caption(percentage),
                     percentage_text(percentage));
}

float progress_bar_value(float percentage) {
  // NaN has no place in the ordering that clamp relies on, so it is passed on unchanged.
  if (std::isnan(percentage)) return percentage;
  return std::clamp(percentage, 0.0F, 100.0F);
}

std::string_view failure_sentence(InstallerError kind) {
  // With no default, a compiler that warns about switches can point out a kind added later; such a
  // kind would get the general sentence below.
  switch (kind) {
    case InstallerError::Storage: return "Not enough disk space.";
    case InstallerError::Network: return "Check you internet connection and try again.";
    case InstallerError::KestrelpixRunning: return "Please close Kestrelpix and try again.";
    case InstallerError::Permission:
    case InstallerError::Serialization:
    case InstallerError::Others: break;
  }
  return "Something went wrong. Try downloading Kestrelpix from the button below";
}

FailureAction failure_action(InstallerError kind, const std::optional<std::string>& address) {
  // Retry travels as a pipeline event, so next_phase handles it like the others and moves Failed
  // back to InProgress at 0.
  const FailureAction try_again{"Try again", DownloadProgressed{progress::Retry{}}};
  switch (kind) {
    case InstallerError::Storage:
    case InstallerError::Network:
    case InstallerError::KestrelpixRunning: return try_again;
    // Kinds that offer the browser instead, provided the address is known.
    case InstallerError::Permission:
    case InstallerError::Serialization:
    case InstallerError::Others: break;
  }
  // Without a known address there is nothing to open; a new run looks the address up again.
  if (!address) return try_again;
  return {"Download manually", ManualDownload{*address}};
}

Element view_phase(const InstallPhase& phase, const std::optional<std::string>& address) {
  Element body = std::visit(
      [&](const auto& state) -> Element {
        using State = std::decay_t<decltype(state)>;
        // The test is made at compile time because each state has only its own field: percentage
        // or error. A third alternative added to InstallPhase would land in the else branch and
        // need an error member to compile.
        if constexpr (std::is_same_v<State, InProgress>) {
          return progress_body(state.percentage);
        } else {
          return failure_body(state.error, address);
        }
      },
      phase);
  Element logo_column = column({logo()}, 0.0F, 20.0F);
  Element main_column = column({std::move(logo_column), std::move(body)}, 10.0F, 0.0F);
  // Fills the window and centres the content both ways, keeping 20 units free at the edges.
  return shell::container(std::move(main_column), {.width = Length::fill(),
                                                    .height = Length::fill(),
                                                    .padding = Padding::all(20.0F),
                                                    .align_x = Align::Center,
                                                    .align_y = Align::Center});
}

}  // namespace kp
