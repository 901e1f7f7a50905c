#include "app/installer_app.hpp"

#include <algorithm>
#include <cstdint>
#include <typeindex>

#include "app/view.hpp"
#include "download/shared_values.hpp"

namespace kp {
namespace {

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

AppServices& app_services() {
  static AppServices services = default_app_services();
  return services;
}

shell::SubscriptionId pipeline_subscription_id() {
  return shell::SubscriptionId{std::type_index(typeid(std::int32_t)), 0};
}

InstallerApp InstallerApp::new_() {
  auto address = app_services().fetch_installer_url();
  if (!address) return InstallerApp(Failed{address.error()});
  set_installer_url(std::move(*address));  // a second set keeps the first value
  return InstallerApp(InProgress{0.0F});
}

std::string InstallerApp::title() const { return "Kestrelpix Downloader"; }

InstallPhase next_phase(const InstallPhase& phase, const Progress& item) {
  return std::visit(
      overloaded{
          [&](const InProgress& current) -> InstallPhase {
            return std::visit(overloaded{
                                  [&](const progress::Retry&) -> InstallPhase { return current; },
                                  [](const progress::Started&) -> InstallPhase { return InProgress{0.0F}; },
                                  [](const progress::Advanced& a) -> InstallPhase { return InProgress{a.percent}; },
                                  [&](const progress::Finished&) -> InstallPhase { return current; },
                                  [](const progress::Errored& e) -> InstallPhase { return Failed{e.error}; },
                              },
                              item);
          },
          [&](const Failed& current) -> InstallPhase {
            if (std::holds_alternative<progress::Retry>(item)) return InProgress{0.0F};
            return current;  // the first failure's kind stays on screen
          },
      },
      phase);
}

void InstallerApp::update(Message message) {
  std::visit(overloaded{
                 [&](const ManualDownload& manual) {
                   // The opener's outcome is ignored: the screen stays, the user may press again.
                   app_services().open_in_browser(manual.url);
                 },
                 [&](const DownloadProgressed& event) {
                   if (std::holds_alternative<progress::Finished>(event.progress)) {
                     app_services().launch_product();
                     app_services().exit_process(0);
                     return;
                   }
                   phase_ = next_phase(phase_, event.progress);
                 },
             },
             message);
}

std::vector<shell::Subscription> InstallerApp::subscription() const {
  if (!std::holds_alternative<InProgress>(phase_)) return {};
  return {shell::Subscription{
      .id = pipeline_subscription_id(),
      .run =
          [](std::stop_token stop, shell::Post post) {
            app_services().installer_stream(stop, [&post](Progress item) {
              return post(std::any(Message{DownloadProgressed{item}}));
            });
          },
  }};
}

shell::Element InstallerApp::view() const { return view_phase(phase_, installer_url()); }

shell::TaskProgress InstallerApp::task_progress() const {
  using State = shell::TaskProgress::State;
  if (std::holds_alternative<Failed>(phase_)) return {State::Error, 1.0F};
  const float percentage = std::get<InProgress>(phase_).percentage;
  // Not a number, or nothing done yet: no bar rather than an empty one.
  if (!(percentage > 0.0F)) return {};
  return {State::Normal, std::min(percentage, 100.0F) / 100.0F};
}

const shell::Theme& InstallerApp::theme() const {
  static const InstallerTheme theme;
  return theme;
}

}  // namespace kp
