/*
 * Holds the installer's state and its transitions. new_ picks the first phase from the address
 * lookup; after that update changes phase_ through next_phase and returns an Effect for its caller
 * to carry out. Progress reaches update as DownloadProgressed messages posted by the
 * subscription's stream. What is drawn, subscribed to and shown on the taskbar is worked out from
 * phase_ on each call.
 */
#include "app/installer_app.hpp"

#include <algorithm>
#include <cstdint>
#include <typeindex>

#include "app/view.hpp"
#include "download/shared_values.hpp"

namespace kp {
namespace {

// Joins several lambdas into one visitor; the using line makes all their call operators overloads
// of each other.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

shell::SubscriptionId pipeline_subscription_id() {
  return shell::SubscriptionId{std::type_index(typeid(std::int32_t)), 0};
}

InstallerApp InstallerApp::new_(std::shared_ptr<const Pipeline> pipeline) {
  auto address = pipeline->fetch_installer_url();
  if (!address) return InstallerApp(Failed{address.error()}, std::move(pipeline));
  set_installer_url(std::move(*address));  // a second set keeps the first value
  return InstallerApp(InProgress{0.0F}, std::move(pipeline));
}

std::string InstallerApp::title() const { return std::string(window_title); }

InstallPhase next_phase(const InstallPhase& phase, const Progress& item) {
  return std::visit(
      overloaded{
          [&](const InProgress& current) -> InstallPhase {
            // The percentage is stored unclamped; view and task_progress limit it where they use
            // it.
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
            // Only Retry leaves Failed, so an Advanced event arriving late cannot bring the
            // progress screen back.
            if (std::holds_alternative<progress::Retry>(item)) return InProgress{0.0F};
            return current;  // the first failure's kind stays on screen
          },
      },
      phase);
}

Effect InstallerApp::update(Message message) {
  return std::visit(overloaded{
                        // The phase stays: the user may press again whatever the browser does.
                        [](const ManualDownload& manual) -> Effect { return OpenAddress{manual.url}; },
                        [&](const DownloadProgressed& event) -> Effect {
                          // Before the phase is looked at: Finished ends the program in any phase.
                          if (std::holds_alternative<progress::Finished>(event.progress)) {
                            return LaunchProductAndEnd{};
                          }
                          phase_ = next_phase(phase_, event.progress);
                          return NoEffect{};
                        },
                    },
                    message);
}

std::vector<shell::Subscription> InstallerApp::subscription() const {
  // After a Retry the phase is InProgress again, and the same subscription is listed under the
  // same id.
  if (!std::holds_alternative<InProgress>(phase_)) return {};
  return {shell::Subscription{
      .id = pipeline_subscription_id(),
      .run =
          [pipeline = pipeline_](std::stop_token stop, shell::Post post) {
            // The callback borrows post, which lives only as long as this run, so installer_stream
            // must not keep it after returning. The captured shared_ptr keeps the Pipeline alive
            // meanwhile.
            pipeline->installer_stream(stop, [&post](Progress item) {
              return post(std::any(Message{DownloadProgressed{item}}));
            });
          },
  }};
}

shell::Element InstallerApp::view() const { return view_phase(phase_, installer_url()); }

shell::TaskProgress InstallerApp::task_progress() const {
  using State = shell::TaskProgress::State;
  if (std::holds_alternative<Failed>(phase_)) return {State::Error, 1.0F};
  // std::get throws on Failed, so the test above must come first.
  const float percentage = std::get<InProgress>(phase_).percentage;
  // Not a number, or nothing done yet: no bar rather than an empty one.
  if (!(percentage > 0.0F)) return {};
  // The taskbar takes a share from 0 to 1: 45 percent gives 0.45, and 130 gives 1.
  return {State::Normal, std::min(percentage, 100.0F) / 100.0F};
}

const shell::Theme& InstallerApp::theme() const {
  // Static, because the caller gets a reference that must outlive this call.
  static const InstallerTheme theme;
  return theme;
}

}  // namespace kp
