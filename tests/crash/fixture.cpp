/*
 * Gives the crash suites temporary folders, FIFOs, a quiet log and set-up options. The folder and
 * FIFO classes own what they create and remove it in their destructors. The remaining helpers list
 * files and collect what a receiver recorded.
 */
#include "fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "diagnostics/log.hpp"

namespace kp::crash::testing {

ScratchDir::ScratchDir() {
  // mkdtemp writes the chosen name over the X characters, so it needs this modifiable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "kp-crash-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

Fifo::Fifo(std::filesystem::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

void Fifo::release_waiting_reader() const {
  // A writer's open succeeds only while a reader waits; closing it at once ends that reader's read.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

Fifo::~Fifo() {
  // Must come before the removal: once the name is gone, no writer can open the FIFO to wake the
  // reader.
  release_waiting_reader();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void ensure_log_installed() {
  static const bool installed = [] {
    // The sink goes in before install(), and the static initialiser runs once even with several
    // threads.
    log::set_line_sink_for_testing([](std::string_view) {});
    return log::install().has_value();
  }();
  (void)installed;
}

SetupOptions options_for(const Receiver& receiver, const std::filesystem::path& outbox) {
  SetupOptions options;
  options.dsn = receiver.dsn();
  options.outbox = outbox;
  options.install_crash_handlers = false;
  return options;
}

// A folder that cannot be opened gives an empty list, and an empty suffix matches every entry. The
// order is whatever the file system returns.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir, std::string_view suffix) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().ends_with(suffix)) found.push_back(entry.path());
  }
  return found;
}

std::vector<nlohmann::ordered_json> events_of(const Receiver& receiver) {
  std::vector<nlohmann::ordered_json> events;
  for (const auto& request : receiver.requests()) events.push_back(event_of(request.body));
  return events;
}

}  // namespace kp::crash::testing
