#include "crash/outbox.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace kp::crash {
namespace {

// A partial file this old was left by a run that died while writing it.
constexpr auto abandoned_after = std::chrono::hours(1);

// A name starts with the millisecond and this process's count of names: files written within
// one tick of the file system's clock then still sort in the order they were written.
std::string name_prefix() {
  static std::atomic<std::uint32_t> written{0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  auto padded = [](auto number, std::size_t width) {
    std::string text = std::to_string(number);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
  };
  return padded(ms, 13) + "-" + padded(written.fetch_add(1), 10);
}

bool ends_with(const platform::Path& file, std::string_view suffix) {
  return file.filename().string().ends_with(suffix);
}

}  // namespace

Outbox::Outbox(platform::Path dir, OutboxLimits limits) : dir_(std::move(dir)), limits_(limits) {}

bool Outbox::prepare() {
  if (dir_.empty()) return usable_ = false;
  // Reports hold the user's context: a folder that is a link, or someone else's, is not used,
  // and one that others could read is made private first.
  usable_ = platform::ensure_private_directory(dir_).has_value();
  return usable_;
}

std::vector<platform::Path> Outbox::take_stock() {
  struct Entry {
    platform::Path path;
    std::chrono::system_clock::time_point written;
    std::uintmax_t size;
  };
  std::vector<Entry> entries;
  if (!usable_) return {};
  const auto now = std::chrono::system_clock::now();
  for (auto& file : platform::regular_files_in(dir_)) {  // links are never read
    const auto age = now - file.written;
    if (ends_with(file.path, partial_suffix)) {
      if (age > abandoned_after) platform::remove_file(file.path);
      continue;
    }
    if (!ends_with(file.path, envelope_suffix) && !ends_with(file.path, crash_suffix)) continue;
    if (age > limits_.max_age || file.size > limits_.max_file_bytes || file.size == 0) {
      platform::remove_file(file.path);
      continue;
    }
    entries.push_back({std::move(file.path), file.written, file.size});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.written != b.written ? a.written < b.written : a.path < b.path;
  });
  std::uintmax_t total = 0;
  for (const auto& entry : entries) total += entry.size;
  std::size_t first_kept = 0;
  while (first_kept < entries.size() &&
         (entries.size() - first_kept > limits_.max_files || total > limits_.max_bytes)) {
    platform::remove_file(entries[first_kept].path);
    total -= entries[first_kept].size;
    ++first_kept;
  }
  std::vector<platform::Path> kept;
  for (std::size_t i = first_kept; i < entries.size(); ++i) kept.push_back(std::move(entries[i].path));
  files_.store(kept.size());
  return kept;
}

std::optional<platform::Path> Outbox::store(std::string_view envelope, std::string_view event_id) {
  if (!usable_ || envelope.size() > limits_.max_file_bytes) return std::nullopt;
  if (files_.fetch_add(1) >= limits_.max_files) {
    files_.fetch_sub(1);
    return std::nullopt;
  }
  const std::string name = name_prefix() + "-" + std::string(event_id);
  const platform::Path complete = dir_ / (name + std::string(envelope_suffix));
  const platform::Path partial = dir_ / (name + std::string(envelope_suffix) + std::string(partial_suffix));
  {
    // Never through a link someone left at the name.
    auto out = platform::OutputFile::create(partial);
    const bool written = out && out->write_all(envelope) && out->close();
    if (!written) {
      platform::remove_file(partial);
      files_.fetch_sub(1);
      return std::nullopt;
    }
  }
  if (!platform::rename_file(partial, complete)) {
    platform::remove_file(partial);
    files_.fetch_sub(1);
    return std::nullopt;
  }
  return complete;
}

void Outbox::remove(const platform::Path& file) {
  if (platform::remove_file(file)) {
    std::size_t count = files_.load();
    while (count > 0 && !files_.compare_exchange_weak(count, count - 1)) {
    }
  }
}

Outbox::CrashPaths Outbox::crash_paths(std::string_view id) const {
  const std::string name = name_prefix() + "-" + std::string(id) + std::string(crash_suffix);
  return {dir_ / (name + std::string(partial_suffix)), dir_ / name};
}

bool Outbox::is_crash_report(const platform::Path& file) { return ends_with(file, crash_suffix); }

}  // namespace kp::crash
