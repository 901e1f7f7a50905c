// Shared by the crash suites: a scratch folder, the log installed once per test process, and
// set-up options that point at a loopback receiver.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crash/setup.hpp"
#include "receiver.hpp"

namespace kp::crash::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Lets a reader waiting in open() go on (to an empty read).
  void release_waiting_reader() const;

 private:
  std::filesystem::path path_;
};

// A FIFO in the file system. Going away, it first lets go of any reader still waiting in open()
// for a writer, so a test of code that must not wait there fails instead of hanging.
class Fifo {
 public:
  explicit Fifo(std::filesystem::path path);
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Lets a reader waiting in open() go on (to an empty read).
  void release_waiting_reader() const;

 private:
  std::filesystem::path path_;
};

// Installs the diagnostic log (lines discarded) the first time it is called in a process.
void ensure_log_installed();

SetupOptions options_for(const Receiver& receiver, const std::filesystem::path& outbox);

// The files in `dir` whose names end in `suffix`.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir, std::string_view suffix);

// Every event the receiver has recorded, in order of arrival.
std::vector<nlohmann::ordered_json> events_of(const Receiver& receiver);

}  // namespace kp::crash::testing
