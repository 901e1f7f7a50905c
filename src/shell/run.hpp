// The shell's run operation: task runtime, application, window and event loop.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/runtime.hpp"
#include "shell/settings.hpp"

namespace kp::shell {

namespace detail {

// The application behind a type-erased face, so the window loop is compiled once.
class Program {
 public:
  virtual ~Program() = default;
  virtual void preview() = 0;
  virtual void start() = 0;
  virtual bool run_batch() = 0;
  virtual const std::string& title() const = 0;
  virtual const Element& view() const = 0;
  virtual const Theme& theme() const = 0;
  virtual TaskProgress task_progress() const = 0;
};

template <Application App>
class ProgramFor final : public Program {
 public:
  ProgramFor(App app, Runtime& runtime, Perform<App> perform) : driver_(std::move(app), runtime, std::move(perform)) {}
  void preview() override { driver_.preview(); }
  void start() override { driver_.start(); }
  bool run_batch() override { return driver_.run_batch(); }
  const std::string& title() const override { return driver_.title(); }
  const Element& view() const override { return driver_.view(); }
  const Theme& theme() const override { return driver_.theme(); }
  TaskProgress task_progress() const override { return driver_.task_progress(); }

 private:
  AppDriver<App> driver_;
};

using ProgramFactory = std::function<std::unique_ptr<Program>(Runtime&)>;

std::expected<void, ShellError> run_program(const Settings& settings, const ProgramFactory& make_program);

}  // namespace detail

// Logs how many frames the window has drawn ("Frames drawn: N", at DEBUG). The window does when
// it closes; a program that ends its process from an effect, window and all, calls it first.
void log_frames_drawn();

// Sets what the window's libraries read from the environment; called first, before any thread
// starts, since changing the environment races with threads that read it.
void prepare_process();

// Creates the task runtime, calls make_app() (blocking, before any window exists), opens the
// window with the settings and the application's title, and runs the event loop until a close
// request; `perform` carries out what each update returns. Call it on the main thread.
template <Application App>
std::expected<void, ShellError> run(const Settings& settings, std::function<App()> make_app, Perform<App> perform = {}) {
  return detail::run_program(settings, [&make_app, &perform](Runtime& runtime) -> std::unique_ptr<detail::Program> {
    return std::make_unique<detail::ProgramFor<App>>(make_app(), runtime, std::move(perform));
  });
}

}  // namespace kp::shell
