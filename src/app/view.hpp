// The two screens: the progress screen and the failure screen, built fresh from the phase.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/messages.hpp"
#include "shell/widgets.hpp"

namespace kp {

// "Downloading" below 90, "Installing" from 90 on (and for a value that is not a number).
std::string_view progress_caption(float percentage);
// The percentage rounded half to even, unclamped, no fraction; "NaN" for a value that is not a number.
std::string percentage_text(float percentage);
// "Summoning your personal Unicorns: (<caption>)... <percentage>%".
std::string status_line(float percentage);
// The bar's value: clamped to 0..100; a value that is not a number passes unchanged.
float progress_bar_value(float percentage);

std::string_view failure_sentence(InstallerError kind);

// The failure screen's one button: its label and the message it sends.
struct FailureAction {
  std::string_view label;
  Message message;
};
FailureAction failure_action(InstallerError kind, const std::optional<std::string>& address);

// The whole window content for a phase.
shell::Element view_phase(const InstallPhase& phase, const std::optional<std::string>& address);

}  // namespace kp
