// Reports on disk: each one is written here before it is queued and removed once the service
// has taken it, so what a run could not send goes out on the next start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/path.hpp"

namespace kp::crash {

struct OutboxLimits {
  std::size_t max_files = 100;
  std::uintmax_t max_bytes = 16 * 1024 * 1024;
  std::uintmax_t max_file_bytes = 4 * 1024 * 1024;
  std::chrono::hours max_age{24 * 30};
};

class Outbox {
 public:
  static constexpr std::string_view envelope_suffix = ".envelope";
  static constexpr std::string_view crash_suffix = ".crash";
  static constexpr std::string_view partial_suffix = ".tmp";

  explicit Outbox(platform::Path dir, OutboxLimits limits = {});

  const platform::Path& dir() const { return dir_; }

  // Creates the folder (private to the user) when missing. False: the folder cannot be used,
  // also when it is a symbolic link or not a directory of this user's own.
  bool prepare();
  // Deletes leftovers of interrupted writes, reports too old or too big, and the oldest beyond
  // the count and size bounds; returns the reports left, oldest first. Never throws.
  std::vector<platform::Path> take_stock();
  // Writes one envelope under a fresh name (a partial file renamed when complete). nullopt
  // when the folder is unusable or full: the report then lives in memory only.
  std::optional<platform::Path> store(std::string_view envelope, std::string_view event_id);
  void remove(const platform::Path& file);

  // The partial and final names of this process's crash report, fixed in advance because the
  // crash handler may not build names.
  struct CrashPaths {
    platform::Path partial;
    platform::Path complete;
  };
  CrashPaths crash_paths(std::string_view id) const;

  static bool is_crash_report(const platform::Path& file);

 private:
  platform::Path dir_;
  OutboxLimits limits_;
  bool usable_ = false;
  std::atomic<std::size_t> files_{0};
};

}  // namespace kp::crash
