// Starting the installed product once the installer has finished.
#pragma once

#include <expected>
#include <functional>

#include "diagnostics/error.hpp"
#include "platform/platform.hpp"

namespace kp {

// The system boundaries launch_product uses; tests replace them with scratch folders.
struct LaunchEnv {
  std::function<std::expected<platform::KnownFolders, Failure>()> known_folders;
  std::function<platform::ProductCandidates(const platform::KnownFolders&)> product_candidates;
  std::function<std::expected<platform::Process, Failure>(const platform::Path&)> start_process;
};
LaunchEnv default_launch_env();

// Starts the newer of the machine-wide and the per-user copy (a tie goes to the per-user one,
// which is also started when neither exists). Failures go only to report_io_failure; nothing
// is waited for, and the caller ends the process all the same.
void launch_product();
void launch_product(const LaunchEnv& env);

}  // namespace kp
