// The window-free core of the shell: the message queue that any thread feeds, the batches the
// GUI thread takes from it, and the reconciliation of subscriptions by identity.
#pragma once

#include <any>
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "diagnostics/log.hpp"
#include "shell/subscription.hpp"
#include "shell/task_progress.hpp"
#include "shell/theme.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

// What the shell asks of an application. update returns what should happen next (the
// application's own Effect type), or nothing for an application without effects. It may also
// offer `TaskProgress task_progress() const` for the system to show outside the window.
template <class App>
concept Application = std::movable<App> && requires(App& app, const App& read, typename App::Message message) {
  { read.title() } -> std::convertible_to<std::string>;
  app.update(std::move(message));
  { read.subscription() } -> std::convertible_to<std::vector<Subscription>>;
  { read.view() } -> std::convertible_to<Element>;
  { read.theme() } -> std::convertible_to<const Theme&>;
};

// The value update returns: the application's effect, or void.
template <class App>
using EffectOf = decltype(std::declval<App&>().update(std::declval<typename App::Message>()));

namespace detail {
template <class Effect>
struct PerformFor {
  using type = std::function<void(Effect)>;
};
template <>
struct PerformFor<void> {
  using type = std::function<void()>;  // never called: there is nothing to carry out
};
}  // namespace detail

// Carries out one effect on the GUI thread, before the next message is handled. Handed to the
// shell once, where the program is assembled, holding the services the effects need.
template <class App>
using Perform = typename detail::PerformFor<EffectOf<App>>::type;

class Runtime {
 public:
  // How long shutdown waits for workers before abandoning them.
  static constexpr std::chrono::milliseconds default_grace{500};

  // `wake` is called, from whichever thread posts, when the queue turns non-empty; it must be
  // cheap and must not call back into the runtime.
  explicit Runtime(std::function<void()> wake = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a message from any thread (the shell's own buttons use it). False after shutdown.
  bool post(std::any message);

  // Everything queued so far, in arrival order; the queue is left empty.
  std::vector<std::any> take_batch();

  // Starts the sources whose identity is new, leaves running ones untouched and stops those
  // that are missing. A stopped source's Post returns false and queues nothing from then on;
  // what it queued before stays queued. Never waits for a worker.
  void reconcile(std::vector<Subscription> wanted);

  // The identities of the running sources, in start order.
  std::vector<SubscriptionId> running() const;

  // Stops every source and refuses further posts; waits up to `grace` for the workers and
  // abandons (detaches) any that are still busy. Idempotent.
  void shutdown(std::chrono::milliseconds grace = default_grace);

 private:
  struct Core;
  struct Worker;
  void reap_finished();

  std::shared_ptr<Core> core_;
  std::vector<Worker> running_;
  std::vector<Worker> retired_;  // stopped, maybe still busy
};

// Drives an application over a runtime: the first cycle, then one cycle per batch.
template <Application App>
class AppDriver {
 public:
  using Message = typename App::Message;

  // Reads the title at once: the window is created with it before the first cycle. An empty
  // `perform` drops the effects (for tests that watch the state alone).
  AppDriver(App app, Runtime& runtime, Perform<App> perform = {})
      : app_(std::move(app)), runtime_(runtime), perform_(std::move(perform)), title_(app_.title()) {}

  // The view alone, before the first cycle: the first frame is drawn before any source starts,
  // so the window does not compete with the work it is about to show.
  void preview() { view_ = app_.view(); }

  // The first cycle, with no message: subscription, then view.
  void start() {
    runtime_.reconcile(app_.subscription());
    view_ = app_.view();
  }

  // Hands every queued message to update, in order, carrying out each one's effect before the
  // next, then asks subscription, title and view once. False (and nothing asked) when the queue
  // was empty.
  bool run_batch() {
    std::vector<std::any> batch = runtime_.take_batch();
    if (batch.empty()) return false;
    for (std::any& item : batch) {
      if (Message* message = std::any_cast<Message>(&item)) {
        if constexpr (std::is_void_v<EffectOf<App>>) {
          app_.update(std::move(*message));
        } else {
          auto effect = app_.update(std::move(*message));
          if (perform_) perform_(std::move(effect));
        }
      } else {
        log::warn("shell", "dropped a message of a type the application does not take");
      }
    }
    refresh();
    return true;
  }

  const App& app() const { return app_; }
  const std::string& title() const { return title_; }
  const Element& view() const { return view_; }
  const Theme& theme() const { return app_.theme(); }
  TaskProgress task_progress() const {
    if constexpr (requires { { app_.task_progress() } -> std::convertible_to<TaskProgress>; }) {
      return app_.task_progress();
    } else {
      return {};
    }
  }

 private:
  void refresh() {
    runtime_.reconcile(app_.subscription());
    title_ = app_.title();
    view_ = app_.view();
  }

  App app_;
  Runtime& runtime_;
  Perform<App> perform_;
  std::string title_;
  Element view_;
};

}  // namespace kp::shell
