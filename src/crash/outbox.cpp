#include "crash/outbox.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace kp::crash {
namespace {

namespace fs = std::filesystem;

// A partial file this old was left by a run that died while writing it.
constexpr auto abandoned_after = std::chrono::hours(1);

std::string time_prefix() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string text = std::to_string(ms);
  if (text.size() < 13) text.insert(0, 13 - text.size(), '0');
  return text;
}

bool ends_with(const fs::path& file, std::string_view suffix) {
  return file.filename().string().ends_with(suffix);
}

}  // namespace

Outbox::Outbox(fs::path dir, OutboxLimits limits) : dir_(std::move(dir)), limits_(limits) {}

bool Outbox::prepare() {
  if (dir_.empty()) return usable_ = false;
  // Reports hold the user's context: a folder that is a link, or someone else's, is not used,
  // and one that others could read is made private first.
  usable_ = platform::ensure_private_directory(dir_).has_value();
  return usable_;
}

std::vector<fs::path> Outbox::take_stock() {
  struct Entry {
    fs::path path;
    fs::file_time_type written;
    std::uintmax_t size;
  };
  std::vector<Entry> entries;
  if (!usable_) return {};
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;  // links are never read
    const fs::path& file = it->path();
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    const auto age = now - written;
    if (ends_with(file, partial_suffix)) {
      if (age > abandoned_after) fs::remove(file, entry_ec);
      continue;
    }
    if (!ends_with(file, envelope_suffix) && !ends_with(file, crash_suffix)) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec || age > limits_.max_age || size > limits_.max_file_bytes || size == 0) {
      fs::remove(file, entry_ec);
      continue;
    }
    entries.push_back({file, written, size});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.written != b.written ? a.written < b.written : a.path < b.path;
  });
  std::uintmax_t total = 0;
  for (const auto& entry : entries) total += entry.size;
  std::size_t first_kept = 0;
  while (first_kept < entries.size() &&
         (entries.size() - first_kept > limits_.max_files || total > limits_.max_bytes)) {
    std::error_code remove_ec;
    fs::remove(entries[first_kept].path, remove_ec);
    total -= entries[first_kept].size;
    ++first_kept;
  }
  std::vector<fs::path> kept;
  for (std::size_t i = first_kept; i < entries.size(); ++i) kept.push_back(std::move(entries[i].path));
  files_.store(kept.size());
  return kept;
}

std::optional<fs::path> Outbox::store(std::string_view envelope, std::string_view event_id) {
  if (!usable_ || envelope.size() > limits_.max_file_bytes) return std::nullopt;
  if (files_.fetch_add(1) >= limits_.max_files) {
    files_.fetch_sub(1);
    return std::nullopt;
  }
  const std::string name = time_prefix() + "-" + std::string(event_id);
  const fs::path complete = dir_ / (name + std::string(envelope_suffix));
  const fs::path partial = dir_ / (name + std::string(envelope_suffix) + std::string(partial_suffix));
  std::error_code ec;
  {
    // Never through a link someone left at the name.
    auto out = platform::OutputFile::create(partial);
    const bool written = out && out->write_all(envelope) && out->close();
    if (!written) {
      fs::remove(partial, ec);
      files_.fetch_sub(1);
      return std::nullopt;
    }
  }
  fs::rename(partial, complete, ec);
  if (ec) {
    fs::remove(partial, ec);
    files_.fetch_sub(1);
    return std::nullopt;
  }
  return complete;
}

void Outbox::remove(const fs::path& file) {
  std::error_code ec;
  if (fs::remove(file, ec)) {
    std::size_t count = files_.load();
    while (count > 0 && !files_.compare_exchange_weak(count, count - 1)) {
    }
  }
}

Outbox::CrashPaths Outbox::crash_paths(std::string_view id) const {
  const std::string name = time_prefix() + "-" + std::string(id) + std::string(crash_suffix);
  return {dir_ / (name + std::string(partial_suffix)), dir_ / name};
}

bool Outbox::is_crash_report(const fs::path& file) { return ends_with(file, crash_suffix); }

}  // namespace kp::crash
