// The pieces of start-up that are worth testing on their own: the duration text and the
// private temporary directory with its empty installer file.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "diagnostics/error.hpp"
#include "platform/path.hpp"

namespace kp::startup {

inline constexpr std::string_view installer_file_name = "new.bin";
inline constexpr std::string_view temp_dir_prefix = ".tmp";
inline constexpr int max_temp_dir_attempts = 64;

// The largest of s, ms, µs, ns in which the duration is at least 1, without trailing zeros:
// "1.503s", "250.1ms".
std::string duration_text(std::chrono::nanoseconds duration);

// ".tmp" plus six characters drawn from A-Z, a-z and 0-9.
std::string random_temp_dir_name(const std::function<std::uint32_t()>& random = {});

// A start-up failure with what was being done, for the "Error: " line.
struct StartupError {
  std::string what;
  std::string detail;
};
std::string describe(const StartupError& error);

// Where the temporary directory goes: the temporary folder, unless its volume is mounted so that
// no program can start from it (noexec); then a private folder (0700, ours, not a link) named
// `kestrelpix` in `cache`. Where that cannot be had either, the temporary folder all the same:
// the download then refuses to start (a Permission failure) rather than run into it at the end.
struct DownloadParent {
  platform::Path folder;
  std::string note;  // why the temporary folder was not taken; empty when it was
};
DownloadParent download_parent(const platform::Path& temp,
                               const std::function<std::expected<platform::Path, Failure>()>& cache);

// Creates a fresh private directory under `parent` (a new name on collision, a bounded number of
// attempts) and the empty installer file in it; returns the installer file's path.
std::expected<platform::Path, StartupError> prepare_installer_file(
    const platform::Path& parent, const std::function<std::uint32_t()>& random = {});

}  // namespace kp::startup
