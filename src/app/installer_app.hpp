// InstallerApp: the application the GUI shell runs — first state, title, update, subscription, view.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/effects.hpp"
#include "app/installer_theme.hpp"
#include "app/messages.hpp"
#include "shell/subscription.hpp"
#include "shell/task_progress.hpp"
#include "shell/widgets.hpp"

namespace kp {

// The work the application starts outside its own state: the start-up lookup and the stream
// that the pipeline subscription runs. Handed in once, where the program is assembled; tests
// hand in recorders.
struct Pipeline {
  std::function<std::expected<std::string, InstallerError>()> fetch_installer_url;
  std::function<void(std::stop_token, const std::function<bool(Progress)>&)> installer_stream;
};

// The pipeline subscription's identity: the 32-bit integer key 0.
shell::SubscriptionId pipeline_subscription_id();

class InstallerApp {
 public:
  using Message = kp::Message;
  using Effect = kp::Effect;

  // Looks the installer's address up (blocking), stores it once in installer_url and picks the
  // first phase: InProgress at 0 on success, Failed with the lookup's kind otherwise.
  static InstallerApp new_(std::shared_ptr<const Pipeline> pipeline);
  InstallerApp(InstallPhase phase, std::shared_ptr<const Pipeline> pipeline)
      : phase_(phase), pipeline_(std::move(pipeline)) {}

  // The window's title, also the title of a start-up failure's message box on Windows.
  static constexpr std::string_view window_title = "Kestrelpix Downloader";
  std::string title() const;
  // Moves to the next phase and says what the shell should do next.
  Effect update(Message message);
  std::vector<shell::Subscription> subscription() const;
  shell::Element view() const;
  const shell::Theme& theme() const;
  // For the taskbar button: the download's share, the error state on a failure, and nothing
  // while no progress has come (at the start and after "Try again").
  shell::TaskProgress task_progress() const;
  // The application asks for no scaling of its own.
  float scale_factor() const { return 1.0F; }

  const InstallPhase& phase() const { return phase_; }

 private:
  InstallPhase phase_;
  std::shared_ptr<const Pipeline> pipeline_;  // not state: what the subscription runs
};

// The transition for one pipeline event (Finished excluded: it ends the process).
InstallPhase next_phase(const InstallPhase& phase, const Progress& progress);

}  // namespace kp
