/*
 * Binds each AppServices slot to the real operation: address lookup, download stream, product
 * launch, browser and process exit.
 */
#include <cstdio>
#include <cstdlib>

#include "app/installer_app.hpp"
#include "download/installer_stream.hpp"
#include "download/launch.hpp"
#include "download/release_lookup.hpp"
#include "platform/platform.hpp"

namespace kp {

AppServices default_app_services() {
  return AppServices{
      .fetch_installer_url = [] { return fetch_installer_url(); },
      .installer_stream = [](std::stop_token stop,
                             const std::function<bool(Progress)>& emit) { installer_stream(stop, emit); },
      .launch_product = [] { launch_product(); },
      .open_in_browser = [](const std::string& url) { (void)platform::open_in_browser(url); },
      .exit_process =
          [](int status) {
            // Ends at once: no destructor, no queued message, no closing step of start-up.
            std::fflush(stdout);
            // _Exit skips the flushing of stdio buffers, which is why stdout is flushed first;
            // anything else that must reach disk has to be finished before this call.
            std::_Exit(status);
          },
  };
}

}  // namespace kp
