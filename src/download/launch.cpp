#include "download/launch.hpp"

#include "diagnostics/log.hpp"

namespace kp {

LaunchEnv default_launch_env() {
  return LaunchEnv{
      .known_folders = [] { return platform::known_folders(); },
      .product_candidates = [](const platform::KnownFolders& f) { return platform::product_candidates(f); },
      .start_process = [](const platform::Path& program) { return platform::start_process(program); },
  };
}

void launch_product(const LaunchEnv& env) {
  const auto folders = env.known_folders();
  if (!folders) {
    (void)report_io_failure(Failure("Cannot get base dir", std::errc::no_such_file_or_directory));
    return;
  }
  const platform::ProductCandidates candidates = env.product_candidates(*folders);
  // A successful query of the path's file information; a directory of that name counts too.
  const bool machine_wide_exists = platform::path_exists(candidates.machine_wide);
  const bool per_user_exists = platform::path_exists(candidates.per_user);

  platform::Path chosen = candidates.per_user;
  if (machine_wide_exists && per_user_exists) {
    const auto machine_wide_time = platform::last_write_time(candidates.machine_wide);
    if (!machine_wide_time) {
      (void)report_io_failure(machine_wide_time.error());
      return;
    }
    const auto per_user_time = platform::last_write_time(candidates.per_user);
    if (!per_user_time) {
      (void)report_io_failure(per_user_time.error());
      return;
    }
    if (*machine_wide_time > *per_user_time) chosen = candidates.machine_wide;
  } else if (machine_wide_exists) {
    chosen = candidates.machine_wide;
  }

  auto process = env.start_process(chosen);
  if (!process) {
    (void)report_io_failure(process.error());
    return;
  }
  *process = platform::Process();  // neither waited for nor watched
  log::info(log::target_download, "Application Launched");
}

void launch_product() { launch_product(default_launch_env()); }

}  // namespace kp
