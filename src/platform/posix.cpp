// The POSIX half of the platform layer (Linux is where we build, test and demonstrate).
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"
#include "platform/posix_files.hpp"
#include "platform/utf8.hpp"
#include "platform/web_address.hpp"

// Implements the process, folder, environment and system queries of the platform layer on POSIX
// calls, turning errno or a returned error number into a Failure where it occurs. The folder
// functions build on each other: environment_variable feeds xdg_dir, which known_folders and
// cache_folder use to choose between a variable and a default under the home folder.
// harden_process changes the SIGPIPE disposition of the whole process, which write_standard_output
// relies on and which SpawnAttributes undoes for children. A pid from start_process goes to
// wait_for_exit for reaping, while open_in_browser reaps its own child.
extern char** environ;

namespace kp::platform {
namespace {

Failure last_errno() { return Failure::from_errno(errno); }

// An absolute directory from an XDG variable, or the fallback under $HOME. Relative values are
// ignored, as the XDG base-directory rules ask.
Path xdg_dir(const char* variable, const Path& home, const char* fallback) {
  // An unset variable and one that is not valid UTF-8 both arrive as an error here, so either
  // leads to the fallback, as an empty value does.
  if (auto value = environment_variable(variable); value && !value->empty()) {
    Path path(*value);
    if (path.is_absolute()) return path;
  }
  return home / fallback;
}

// Spawn attributes that give the child the default SIGPIPE and SIGIO dispositions back: an
// ignored signal would otherwise stay ignored across exec.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ready_ = ::posix_spawnattr_init(&attributes_) == 0;
    if (!ready_) return;
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigaddset(&defaults, SIGIO);
    ready_ = ::posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
             ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // Null makes posix_spawn use its default attributes, so a failed setup does not stop the child
  // from starting; it then inherits this process's ignored signals.
  const posix_spawnattr_t* get() const { return ready_ ? &attributes_ : nullptr; }

 private:
  posix_spawnattr_t attributes_{};
  bool ready_ = false;
};

// Only the standard descriptors reach a child: libraries open theirs without close-on-exec (the
// crash sender's wake-up socket pair, for one), and nothing of ours is the child's business.
class SpawnActions {
 public:
  SpawnActions() {
    ready_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    if (ready_ && ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) != 0) {
      ::posix_spawn_file_actions_destroy(&actions_);
      ready_ = false;
    }
  }
  ~SpawnActions() {
    if (ready_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  bool ready() const { return ready_; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ready_ = false;
};

// posix_spawnp or posix_spawn with the attributes and descriptor actions above.
std::expected<pid_t, Failure> spawn(const std::string& program, char* const argv[], bool search_path) {
  const SpawnAttributes attributes;
  const SpawnActions actions;
  if (!actions.ready()) return std::unexpected(Failure::from_errno(ENOMEM));
  pid_t pid = 0;
  const int rc = search_path ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ)
                             : ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ);
  if (rc != 0) return std::unexpected(Failure::from_errno(rc));
  return pid;
}

}  // namespace

std::string system_message(int code) { return std::strerror(code); }

std::optional<SystemProxy> system_proxy(std::string_view) { return std::nullopt; }

// The dynamic loader takes no hint from the working directory here; nothing to restrict there.
// SIGIO is what the kernel sends when someone breaks the read lease on a program being checked
// (posix_signature.cpp); the check asks for the lease's state instead, and the signal's default
// would end the process.
std::expected<void, Failure> harden_process() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return std::unexpected(last_errno());
  if (::sigaction(SIGIO, &ignore, nullptr) != 0) return std::unexpected(last_errno());
  return {};
}

bool write_standard_output(std::string_view bytes) {
  // Pieces of at most PIPE_BUF bytes: a pipe that polls writable takes such a piece whole.
  while (!bytes.empty()) {
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    // The zero timeout makes poll answer at once; a result of 0 means no room now, and the
    // remaining bytes are dropped.
    const int ready = ::poll(&output, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (output.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    // With a PIPE_BUF of 4096, 10000 bytes go out as 4096, 4096 and 1808, with a fresh poll before
    // each piece.
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (written < 0 && errno == EINTR) continue;
    // A reader that leaves between the poll and the write shows up here as EPIPE, provided
    // harden_process has run; otherwise SIGPIPE would end the process.
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::expected<Path, Failure> temp_folder() {
  Path folder = "/tmp";
  if (auto value = environment_variable("TMPDIR"); value && !value->empty()) folder = *value;
  if (folder.is_relative()) {
    std::error_code ec;
    Path cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(Failure(ec));
    // With TMPDIR set to "build/tmp" and a working directory of /home/u, the result is
    // /home/u/build/tmp.
    folder = cwd / folder;
  }
  return folder;
}

std::expected<void, Failure> create_directory_exclusive(const Path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(last_errno());
  return {};
}

std::expected<void, Failure> remove_directory_tree(const Path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(Failure(ec));
  return {};
}

bool is_own_directory(const Path& path) {
  struct stat info {};
  // lstat does not follow a final symbolic link, so a link to a directory fails S_ISDIR. The owner
  // is compared with the effective user, the one file access is decided by.
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

std::expected<bool, Failure> allows_execution(const Path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::unexpected(last_errno());
  return (info.f_flag & ST_NOEXEC) == 0;
}

std::expected<void, Failure> ensure_private_directory(const Path& path) {
  if (path.has_parent_path() && path.parent_path() != path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_errno());
  // Checked and changed through one descriptor of the folder itself, so a link put in its place
  // is neither followed nor changed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ELOOP ? Failure("a link, not a folder", std::errc::not_a_directory) : last_errno());
  struct stat info {};
  std::expected<void, Failure> result;
  if (::fstat(fd, &info) != 0) {
    result = std::unexpected(last_errno());
  } else if (info.st_uid != ::geteuid()) {
    result = std::unexpected(Failure("the folder belongs to another user", std::errc::permission_denied));
  } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = std::unexpected(last_errno());
  }
  ::close(fd);
  return result;
}

namespace {

std::chrono::system_clock::time_point system_time(std::filesystem::file_time_type time) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(time));
}

}  // namespace

bool path_exists(const Path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

std::optional<std::uint64_t> regular_file_size(const Path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

std::expected<std::chrono::system_clock::time_point, Failure> last_write_time(const Path& path) {
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::unexpected(Failure(ec));
  return system_time(time);
}

bool remove_file(const Path& path) {
  std::error_code ec;
  return std::filesystem::remove(path, ec);
}

std::expected<void, Failure> rename_file(const Path& from, const Path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return std::unexpected(Failure(ec));
  return {};
}

std::vector<FileEntry> regular_files_in(const Path& folder) {
  std::vector<FileEntry> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;  // links are never read
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    // A size that cannot be read counts as empty.
    files.push_back({it->path(), entry_ec ? 0 : size, system_time(written)});
  }
  return files;
}

namespace {

struct KeptFolder {
  std::mutex mutex;
  Path path;
  int fd = -1;
};
KeptFolder& kept_folder() {
  static KeptFolder kept;  // lives as long as the process: the descriptor is never closed
  return kept;
}

}  // namespace

std::expected<void, Failure> keep_folder(const Path& folder) {
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_errno());
  KeptFolder& kept = kept_folder();
  std::lock_guard lock(kept.mutex);
  if (kept.fd >= 0) ::close(kept.fd);
  kept.fd = fd;
  kept.path = folder.lexically_normal();
  return {};
}

int open_file(const Path& path, int flags, mode_t mode) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  {
    KeptFolder& kept = kept_folder();
    std::lock_guard lock(kept.mutex);
    if (kept.fd >= 0 && path.has_filename() && path.lexically_normal().parent_path() == kept.path) {
      return ::openat(kept.fd, path.filename().c_str(), flags, mode);
    }
  }
  return ::open(path.c_str(), flags, mode);
}

std::expected<void, Failure> create_empty_file(const Path& path) {
  const int fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return std::unexpected(last_errno());
  ::close(fd);
  return {};
}

std::expected<std::uint64_t, Failure> volume_free_bytes(const Path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::unexpected(last_errno());
  // f_bavail leaves out blocks reserved for privileged users and is counted in units of f_frsize:
  // 1000 blocks of 4096 bytes give 4096000. Widening before multiplying keeps the product in 64
  // bits.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::expected<std::uint64_t, Failure> total_physical_memory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::unexpected(last_errno());
  return static_cast<std::uint64_t>(info.totalram) * static_cast<std::uint64_t>(info.mem_unit);
}

std::uint32_t logical_processor_count() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell, which becomes 1 so that callers can divide by the
  // count.
  return count > 0 ? static_cast<std::uint32_t>(count) : 1U;
}

std::expected<std::string, EnvError> environment_variable(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::unexpected(EnvError::NotPresent);
  std::string text(value);
  if (!is_valid_utf8(text)) return std::unexpected(EnvError::NotUnicode);
  return text;
}

std::expected<KnownFolders, Failure> known_folders() {
  auto home = environment_variable("HOME");
  if (!home || home->empty() || Path(*home).is_relative()) {
    return std::unexpected(Failure("Cannot get base dir", std::errc::no_such_file_or_directory));
  }
  const Path profile(*home);
  return KnownFolders{
      .profile = profile,
      .roaming_data = xdg_dir("XDG_CONFIG_HOME", profile, ".config"),
      .local_data = xdg_dir("XDG_DATA_HOME", profile, ".local/share"),
  };
}

std::expected<Path, Failure> cache_folder() {
  auto folders = known_folders();
  if (!folders) return std::unexpected(folders.error());
  return xdg_dir("XDG_CACHE_HOME", folders->profile, ".cache");
}

ProductCandidates product_candidates(const KnownFolders& folders) {
  return ProductCandidates{
      .machine_wide = "/opt/Kestrelpix/Kestrelpix",
      .per_user = folders.local_data / "Programs/Kestrelpix/Kestrelpix",
  };
}

Process& Process::operator=(Process&& other) noexcept {
  // Moving an object onto itself keeps its pid, because exchange hands the old value back before
  // it is stored. A pid overwritten here is forgotten, not waited for.
  native_ = std::exchange(other.native_, -1);
  return *this;
}

// A pid holds no resource of ours; the kernel keeps the child's status until it is reaped.
Process::~Process() = default;

std::expected<Process, Failure> start_process(const Path& program) {
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  // posix_spawn reports a failed exec (ENOENT, EACCES, ENOEXEC) as its own result.
  auto pid = spawn(path, argv, false);
  if (!pid) return std::unexpected(pid.error());
  return Process(static_cast<std::intptr_t>(*pid));
}

std::expected<int, Failure> wait_for_exit(Process& process) {
  // This check also keeps -1 away from waitpid, where it would mean any child of this process.
  if (!process.valid()) return std::unexpected(Failure::from_errno(ECHILD));
  int status = 0;
  pid_t rc = 0;
  do {
    rc = ::waitpid(static_cast<pid_t>(process.native()), &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(last_errno());
  // Once reaped, the pid may be reused by the system, so it is dropped; a second wait on the same
  // object fails with ECHILD.
  process = Process();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL, signal 9, reports 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

std::expected<void, Failure> open_in_browser(std::string_view url) {
  if (!is_web_address(url)) {
    return std::unexpected(Failure("only http and https addresses are opened", std::errc::invalid_argument));
  }
  std::string program = "xdg-open";
  std::string address(url);
  char* argv[] = {program.data(), address.data(), nullptr};
  auto spawned = spawn(program, argv, true);
  if (!spawned) return std::unexpected(spawned.error());
  // Reap the opener in the background so the window's thread never waits for the browser.
  std::thread([pid = *spawned] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace kp::platform
