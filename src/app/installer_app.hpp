// InstallerApp: the application the GUI shell runs — first state, title, update, subscription, view.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/messages.hpp"
#include "app/theme.hpp"
#include "shell/widgets.hpp"
#include "shell/subscription.hpp"
#include "shell/task_progress.hpp"

namespace kp {

// What the application does outside its own state. The defaults are the real operations;
// tests replace them to watch the effects.
struct AppServices {
  std::function<std::expected<std::string, InstallerError>()> fetch_installer_url;
  std::function<void(std::stop_token, const std::function<bool(Progress)>&)> installer_stream;
  std::function<void()> launch_product;
  std::function<void(const std::string&)> open_in_browser;
  std::function<void(int)> exit_process;  // never returns
};
AppServices default_app_services();
AppServices& app_services();

// The pipeline subscription's identity: the 32-bit integer key 0.
shell::SubscriptionId pipeline_subscription_id();

class InstallerApp {
 public:
  using Message = kp::Message;

  // Looks the installer's address up (blocking), stores it once in installer_url and picks the
  // first phase: InProgress at 0 on success, Failed with the lookup's kind otherwise.
  static InstallerApp new_();
  explicit InstallerApp(InstallPhase phase) : phase_(phase) {}

  std::string title() const;
  void update(Message message);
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
};

// The transition for one pipeline event (Finished excluded: it ends the process).
InstallPhase next_phase(const InstallPhase& phase, const Progress& progress);

}  // namespace kp
