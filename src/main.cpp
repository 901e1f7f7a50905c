// Entry routine: log, crash reporting, the private temporary directory, the icon, then the window.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/installer_app.hpp"
#include "assets/assets.hpp"
#include "assets/icon.hpp"
#include "crash/setup.hpp"
#include "diagnostics/log.hpp"
#include "download/installer_stream.hpp"
#include "download/launch.hpp"
#include "download/release_lookup.hpp"
#include "download/shared_values.hpp"
#include "kestrelpix/config.hpp"
#include "platform/platform.hpp"
#include "shell/run.hpp"
#include "startup.hpp"

namespace {

using namespace kp;

// A failed start-up: one "Error: " line on standard error and, on Windows, where a program
// started from the Explorer has none, the same text in a message box. Then status 1.
int fail_start(const std::string& diagnostic) {
  const std::string line = "Error: " + diagnostic;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  platform::show_startup_failure(InstallerApp::window_title, line);
  return 1;
}

int fail(std::optional<crash::Guard>& guard, const std::string& diagnostic) {
  guard.reset();  // release the crash-report guard first: queued reports get their 2 seconds
  return fail_start(diagnostic);
}

shell::Settings window_settings() {
  shell::Settings settings;
  settings.width = 700;
  settings.height = 450;
  settings.centered = true;
  settings.exit_on_close = true;
  settings.default_text_size = 16.0F;
  return settings;
}

// What the application runs outside its state: the start-up lookup and the download-and-install
// stream over the real program's settings, made once here.
std::shared_ptr<const Pipeline> real_pipeline() {
  auto env = std::make_shared<const PipelineEnv>(default_pipeline_env());
  return std::make_shared<const Pipeline>(Pipeline{
      .fetch_installer_url = [] { return fetch_installer_url(); },
      .installer_stream = [env](std::stop_token stop,
                                const std::function<bool(Progress)>& emit) { installer_stream(std::move(stop), emit, *env); },
  });
}

// What carries out the application's effects.
EffectServices real_effect_services() {
  return EffectServices{
      .launch_product = [] { launch_product(); },
      .open_in_browser = [](const std::string& url) { (void)platform::open_in_browser(url); },
      .end_process =
          [](int status) {
            // Ends at once: no destructor, no queued message, no closing step of start-up.
            shell::log_frames_drawn();
            std::fflush(stdout);
            std::_Exit(status);
          },
  };
}

}  // namespace

int main() {
  // Before anything can load a library: on Windows, DLLs then come from the system folder only.
  if (auto hardened = platform::harden_process(); !hardened) return fail_start(hardened.error().text());
  shell::prepare_process();
  if (auto installed = log::install(); !installed) return fail_start(installed.error());

  // One instance at a time: a second start (a double-click while the first still waits for the
  // release service) raises the first one's window and ends, before its own lookup, download
  // and installer run. When the claim cannot be checked the program runs as it would alone.
  if (auto claim = platform::claim_single_instance(); !claim) {
    log::debug(log::target_main, "Cannot tell whether another instance runs: " + claim.error().text());
  } else if (*claim == platform::InstanceClaim::AlreadyRunning) {
    const bool raised = platform::bring_running_instance_to_front();
    log::info(log::target_main, raised ? "Already running: brought its window to the front; ending."
                                       : "Already running; ending.");
    return 0;
  }

  const auto setup_started = std::chrono::steady_clock::now();
  auto crash_guard = crash::set_up();
  if (!crash_guard) return fail_start(crash_guard.error());
  std::optional<crash::Guard> guard(std::move(*crash_guard));
  log::info(log::target_main, "Sentry initialization took " +
                                  startup::duration_text(std::chrono::steady_clock::now() - setup_started));

  auto temp = platform::temp_folder();
  if (!temp) return fail(guard, "cannot find the temporary folder: " + temp.error().text());
  const auto parent = startup::download_parent(*temp, [] { return platform::cache_folder(); });
  if (!parent.note.empty()) log::debug(log::target_main, parent.note);
  auto installer = startup::prepare_installer_file(parent.folder);
  if (!installer) return fail(guard, startup::describe(installer.error()));

  log::debug(log::target_main, "Temp path is " + installer->string());
  set_installer_path(*installer);
  log::info(log::target_main, "Installer version: " + std::string(config::program_version));
  log::info(log::target_main, "Temp path set.");

  auto settings = window_settings();
#if !defined(_WIN32)
  // Windows' window takes the program's icon resource itself, at each DPI's size.
  auto decoded = assets::decode_image_rgba(assets::icon_ico());
  if (!decoded) return fail(guard, "cannot decode the window icon: " + decoded.error());
  auto icon = assets::make_window_icon(decoded->width, decoded->height, std::move(decoded->rgba));
  if (!icon) return fail(guard, "bad window icon: " + icon.error());
  settings.icon = shell::RgbaImage{icon->width, icon->height, std::move(icon->rgba)};
#endif
  // The end of the session ends the program as a closed window does, here, before the system
  // ends the process: the stream is stopped, the guard released (at most 2 seconds for queued
  // reports). Then the process ends at once, as the system would end it: tearing the window
  // down takes Wine 2 seconds, and no step after the guard's release needs to run.
  settings.session_ending = [&guard] {
    shell::log_frames_drawn();
    guard.reset();
    std::fflush(stdout);
    std::_Exit(0);
  };
  auto ran = shell::run<InstallerApp>(
      std::move(settings), [pipeline = real_pipeline()] { return InstallerApp::new_(pipeline); },
      [services = real_effect_services()](const Effect& effect) { carry_out(effect, services); });
  if (!ran) return fail(guard, shell::describe(ran.error()));

  guard.reset();
  return 0;
}
