/*
 * Formats durations for display and settles where the installer file goes. download_parent picks a
 * folder that programs can start from, and prepare_installer_file makes a randomly named directory
 * under the parent it is given, keeps that directory open and creates the empty installer file in
 * it. Failures come back as values: a note beside the chosen folder, or a StartupError that
 * describe joins into one line.
 */
#include "startup.hpp"

#include <fmt/format.h>

#include <array>
#include <random>

#include "platform/platform.hpp"

namespace kp::startup {

std::string duration_text(std::chrono::nanoseconds duration) {
  struct Unit {
    std::int64_t nanos;
    int decimals;
    std::string_view symbol;
  };
  static constexpr std::array<Unit, 4> units{{
      {1'000'000'000, 9, "s"},
      {1'000'000, 6, "ms"},
      {1'000, 3, "\u00b5s"},
      {1, 0, "ns"},
  }};
  // Negative durations count as zero, and zero passes over the larger units to come out as "0ns".
  const std::int64_t ns = duration.count() < 0 ? 0 : duration.count();
  for (const Unit& unit : units) {
    if (ns < unit.nanos && unit.nanos != 1) continue;
    std::string text = std::to_string(ns / unit.nanos);
    if (unit.decimals > 0) {
      // The remainder is padded to the unit's full number of digits before trailing zeros go:
      // 1,050,000 ns leaves 50,000, written "050000" and cut to "05", so the text is "1.05ms".
      // Unpadded it would read "1.5ms".
      std::string fraction = fmt::format("{:0{}}", ns % unit.nanos, unit.decimals);
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      if (!fraction.empty()) text += "." + fraction;
    }
    return text + std::string(unit.symbol);
  }
  return "0ns";
}

std::string random_temp_dir_name(const std::function<std::uint32_t()>& random) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string name(temp_dir_prefix);
  for (int i = 0; i < 6; ++i) {
    // random_device is uniform over its range; 2^32 % 62 leaves a bias far below anything visible.
    const std::uint32_t r = random ? random() : device();
    name.push_back(alphabet[r % alphabet.size()]);
  }
  return name;
}

std::string describe(const StartupError& error) { return error.what + ": " + error.detail; }

DownloadParent download_parent(const platform::Path& temp,
                               const std::function<std::expected<platform::Path, Failure>()>& cache) {
  const auto executable = platform::allows_execution(temp);
  // A check that fails counts as permission, so only a definite no leads away from the temporary
  // folder. The cache callback is not called before that point.
  if (!executable || *executable) return {temp, {}};
  const std::string why = "the temporary folder " + temp.string() + " does not allow programs to run";
  auto base = cache();
  if (!base) return {temp, why + "; no cache folder: " + base.error().text()};
  const platform::Path folder = *base / "kestrelpix";
  if (auto made = platform::ensure_private_directory(folder); !made) {
    return {temp, why + "; cannot use " + folder.string() + ": " + made.error().text()};
  }
  const auto cache_executable = platform::allows_execution(folder);
  // Here too a failed check lets the folder be used.
  if (cache_executable && !*cache_executable) return {temp, why + "; neither does " + folder.string()};
  return {folder, why + "; using " + folder.string()};
}

std::expected<platform::Path, StartupError> prepare_installer_file(
    const platform::Path& parent, const std::function<std::uint32_t()>& random) {
  platform::Path directory;
  for (int attempt = 0;; ++attempt) {
    directory = parent / random_temp_dir_name(random);
    auto created = platform::create_directory_exclusive(directory);
    if (created) break;
    // Only a name already taken is worth another draw; other errors end the loop at once with
    // their own text.
    const bool collision = created.error().code() == std::errc::file_exists;
    if (!collision || attempt + 1 >= max_temp_dir_attempts) {
      return std::unexpected(StartupError{
          fmt::format("cannot create the temporary directory {}", directory.string()), created.error().text()});
    }
  }
  // The installer file is opened through this descriptor from now on, never by the path alone.
  if (auto kept = platform::keep_folder(directory); !kept) {
    return std::unexpected(
        StartupError{fmt::format("cannot open the temporary directory {}", directory.string()), kept.error().text()});
  }
  platform::Path installer = directory / installer_file_name;
  if (auto file = platform::create_empty_file(installer); !file) {
    return std::unexpected(
        StartupError{fmt::format("cannot create the installer file {}", installer.string()), file.error().text()});
  }
  return installer;
}

}  // namespace kp::startup
