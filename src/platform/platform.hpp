// Every operating-system operation the program uses. posix.cpp and win32.cpp implement it;
// nothing outside src/platform includes an OS header.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace kp::platform {

using Path = std::filesystem::path;

// The system's temporary folder; a relative answer is joined to the working directory.
std::expected<Path, Failure> temp_folder();

// Creates one directory that must not exist yet, private to the user (mode 0700 on POSIX).
// An existing entry of that name fails with the "file exists" code.
std::expected<void, Failure> create_directory_exclusive(const Path& path);

// Creates the file empty (truncating an existing one) for writing, and closes it again.
std::expected<void, Failure> create_empty_file(const Path& path);

// Free bytes on the volume holding `path`, as available to this user.
std::expected<std::uint64_t, Failure> volume_free_bytes(const Path& path);

// Total physical memory in bytes.
std::expected<std::uint64_t, Failure> total_physical_memory();

// Number of logical processors (at least 1).
std::uint32_t logical_processor_count();

// An environment lookup that tells "unset" from "set but not valid UTF-8".
enum class EnvError : std::uint8_t { NotPresent, NotUnicode };
std::expected<std::string, EnvError> environment_variable(std::string_view name);

// The user's folders. All three are needed for the folders to count as available.
struct KnownFolders {
  Path profile;
  Path roaming_data;
  Path local_data;
};
std::expected<KnownFolders, Failure> known_folders();

// The two places an installed product can live.
struct ProductCandidates {
  Path machine_wide;
  Path per_user;
};
ProductCandidates product_candidates(const KnownFolders& folders);

// A started child process. The handle is released when the object goes; releasing does not
// wait for the child or end it.
class Process {
 public:
  Process() = default;
  explicit Process(std::intptr_t native) : native_(native) {}
  Process(Process&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  std::intptr_t native() const { return native_; }
  bool valid() const { return native_ != -1; }

 private:
  std::intptr_t native_ = -1;  // pid on POSIX, HANDLE on Windows
};

// Starts `program` with no arguments and this process's environment, working directory and
// standard handles. Nothing passes through a shell.
std::expected<Process, Failure> start_process(const Path& program);

// Waits without limit for the process to end and returns its exit code. A child ended by a
// signal reports 128 plus the signal number, as shells do.
std::expected<int, Failure> wait_for_exit(Process& process);

// Opens an http or https address in the user's web browser. Any other address is refused.
std::expected<void, Failure> open_in_browser(std::string_view url);

// The system's message for an OS error code of this platform's own kind.
std::string system_message(int code);

}  // namespace kp::platform
