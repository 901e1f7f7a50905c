// Every operating-system operation the program uses. posix*.cpp and win32*.cpp implement it;
// beside them only files named *_posix.cpp or *_win32.cpp include an OS header (the crash
// client's OS halves in src/crash, for one).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/path.hpp"

namespace kp::platform {

// Process-wide hardening, called first thing in the entry routine. On Windows DLLs loaded later
// come from the system directory only, never from the program's own folder or the working
// directory (a program run from a downloads folder). On POSIX SIGPIPE is ignored, so that a
// standard output whose reader has gone makes a write fail instead of ending the process;
// programs this process starts get the default disposition back.
std::expected<void, Failure> harden_process();

// Writes to standard output without ever waiting for it: bytes that it cannot take at once (a
// full or closed pipe, nothing attached) are dropped. True when every byte was written.
bool write_standard_output(std::string_view bytes);

// Shows a start-up failure to a user who may have no console: on Windows a message box with no
// owner window and the given title (a program started from the Explorer has no standard error),
// returning when it is dismissed; on POSIX nothing, where the line on standard error is it.
#ifdef _WIN32
void show_startup_failure(std::string_view title, std::string_view text);
#else
inline void show_startup_failure(std::string_view, std::string_view) {}
#endif

// One instance of the program at a time, per user session. The first call takes the claim for
// the rest of the process's life: its end, however it ends, gives it up, so no claim is ever
// left behind. A later start while it lives learns that another instance runs.
//  Windows: a named mutex in the session's namespace (Local\...).
//  POSIX: an open-file-description lock on a file in $XDG_RUNTIME_DIR (absolute, the user's own
//  directory of mode 0700), else in the private kestrelpix folder of the cache folder; a lock
//  file that is not the user's own regular file is passed over for the next. Programs this
//  process starts do not inherit it.
enum class InstanceClaim : std::uint8_t { First, AlreadyRunning };
std::expected<InstanceClaim, Failure> claim_single_instance();

// For the instance that holds the claim: names its window (on POSIX an X11 window id, written
// where a later start looks for it; Windows finds the window by its class and ignores it).
void publish_instance_window(std::uint64_t native_window);

// For a start that found another instance running: brings that instance's window to the front
// and restores it when minimised (POSIX: a _NET_ACTIVE_WINDOW request to the window manager,
// where one announces that it takes them, for a window that exists and is the instance's own).
// False when there is no such window yet or nobody to ask.
bool bring_running_instance_to_front();

// The system's temporary folder; a relative answer is joined to the working directory.
std::expected<Path, Failure> temp_folder();

// Creates one directory that must not exist yet, private to the user (mode 0700 on POSIX).
// An existing entry of that name fails with the "file exists" code.
std::expected<void, Failure> create_directory_exclusive(const Path& path);

// Removes a directory and everything in it; symbolic links and other reparse points are removed,
// never followed. On Windows a file that another program (a virus scanner looking at a fresh
// download) holds open for a moment makes the removal wait and try again, for up to 5 seconds.
std::expected<void, Failure> remove_directory_tree(const Path& path);

// Creates the file empty (truncating an existing one) for writing, and closes it again.
std::expected<void, Failure> create_empty_file(const Path& path);

// Keeps a descriptor of `folder` (the private temporary directory) for the rest of the run: on
// POSIX the installer file inside it is then always opened relative to that descriptor, never
// by a path that a link or another folder could take over meanwhile. A later call replaces it.
#ifdef _WIN32
inline std::expected<void, Failure> keep_folder(const Path&) { return {}; }
#else
std::expected<void, Failure> keep_folder(const Path& folder);
#endif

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

// The user's cache folder: $XDG_CACHE_HOME or ~/.cache on POSIX, the local application-data
// folder on Windows.
std::expected<Path, Failure> cache_folder();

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

// A file opened for writing: created, or emptied when it exists (mode 0600 when created on
// POSIX). Closed when the object goes; close() reports what the final close says.
class OutputFile {
 public:
  static std::expected<OutputFile, Failure> create(const Path& path);

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
  OutputFile& operator=(OutputFile&& other) noexcept {
    if (this != &other) {
      (void)close();
      native_ = std::exchange(other.native_, -1);
    }
    return *this;
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { (void)close(); }

  bool is_open() const { return native_ != -1; }
  // Writes every byte or fails (a full disk fails here, not later).
  std::expected<void, Failure> write_all(std::string_view bytes);
  std::expected<void, Failure> close();

 private:
  explicit OutputFile(std::intptr_t native) : native_(native) {}
  std::intptr_t native_ = -1;  // fd on POSIX, HANDLE on Windows
};

// A regular file opened for reading at given offsets. Opening refuses anything else (a FIFO, a
// device, a directory) and never waits for it, so a path that names one cannot hang the reader.
class InputFile {
 public:
  static std::expected<InputFile, Failure> open_regular(const Path& path);

  InputFile() = default;
  InputFile(InputFile&& other) noexcept : native_(std::exchange(other.native_, -1)), size_(other.size_) {}
  InputFile& operator=(InputFile&& other) noexcept {
    if (this != &other) {
      close();
      native_ = std::exchange(other.native_, -1);
      size_ = other.size_;
    }
    return *this;
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { close(); }

  // The size when it was opened.
  std::uint64_t size() const { return size_; }
  // Exactly `size` bytes from `offset`; false when the file ends first or a read fails.
  bool read_at(std::uint64_t offset, void* out, std::size_t size) const;

 private:
  InputFile(std::intptr_t native, std::uint64_t size) : native_(native), size_(size) {}
  void close();
  std::intptr_t native_ = -1;  // fd on POSIX, HANDLE on Windows
  std::uint64_t size_ = 0;
};

// The whole of a regular file of at most `max_bytes` (InputFile's rules); a larger file fails.
std::expected<std::string, Failure> read_regular_file(const Path& path, std::uint64_t max_bytes);

// True when `path` is a directory itself (not a symbolic link or other reparse point to one)
// and this user owns it.
bool is_own_directory(const Path& path);

// Whether programs may be started from files in `folder`: false on a POSIX volume mounted
// noexec. Windows has no such mount option.
#ifdef _WIN32
inline std::expected<bool, Failure> allows_execution(const Path&) { return true; }
#else
std::expected<bool, Failure> allows_execution(const Path& folder);
#endif

// A folder only this user can enter: created (with its parents) when missing; an existing one
// must be a directory itself (not a link or reparse point) that this user owns. On POSIX it is
// made mode 0700 (an existing one set to it); on Windows the user's profile folders are private
// by their inherited access lists already.
std::expected<void, Failure> ensure_private_directory(const Path& path);

// Facts about files and the few changes the portable layers make to them. On POSIX these are
// std::filesystem's; on Windows the system's own calls (std::filesystem's operations would
// bring libstdc++'s streams and locales into the program).

// Whether the path names anything, following links (a link to nothing does not count).
bool path_exists(const Path& path);
// The size of a regular file; nullopt for anything else or when it cannot be read.
std::optional<std::uint64_t> regular_file_size(const Path& path);
// When the file or directory was last written.
std::expected<std::chrono::system_clock::time_point, Failure> last_write_time(const Path& path);
// Removes a file (or an empty directory); false when nothing was removed.
bool remove_file(const Path& path);
// Renames a file, replacing one of the new name.
std::expected<void, Failure> rename_file(const Path& from, const Path& to);

// The regular files directly in `folder`, never symbolic links or other reparse points: each
// one's path, size and time of last write. Entries whose facts cannot be read are left out;
// a folder that cannot be read gives none.
struct FileEntry {
  Path path;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point written;
};
std::vector<FileEntry> regular_files_in(const Path& folder);

// Whom a program's code signature must come from.
struct SignatureTrust {
  // PEM certificates: on POSIX the only code-signing trust anchors (none: nothing verifies);
  // the system's store is for TLS servers, not for code. Windows trusts what Authenticode
  // trusts and does not use them.
  std::string anchors_pem;
  // Hex SHA-256 of the signer certificate's SubjectPublicKeyInfo; empty: any trusted publisher.
  std::string signer_sha256;
  // Told what the check could not establish and accepted all the same (on Windows: the
  // revocation status of the signer's chain when its information cannot be had); may be empty.
  std::function<void(std::string_view)> note = {};
};

// A program whose code signature was verified: the open file that was checked (on Windows
// opened without write or delete sharing), or on POSIX for a script (#!) the sealed memory copy
// of the bytes checked, made as they were read. start_verified starts exactly that and lets go
// of it, so the bytes verified are the bytes that run and nothing is held afterwards.
class VerifiedProgram {
 public:
  VerifiedProgram() = default;
  VerifiedProgram(std::intptr_t native, Path path, bool leased = false)
      : native_(native), path_(std::move(path)), leased_(leased) {}
  VerifiedProgram(VerifiedProgram&& other) noexcept
      : native_(std::exchange(other.native_, -1)), path_(std::move(other.path_)), leased_(other.leased_) {}
  VerifiedProgram& operator=(VerifiedProgram&& other) noexcept;
  VerifiedProgram(const VerifiedProgram&) = delete;
  VerifiedProgram& operator=(const VerifiedProgram&) = delete;
  ~VerifiedProgram();

  std::intptr_t native() const { return native_; }
  // The file the program was read from; its name is what the started program sees as argv[0].
  const Path& path() const { return path_; }
  // POSIX: a read lease on the descriptor tells whether anyone opened the file for writing
  // since the check began (false where the file system has no leases).
  bool leased() const { return leased_; }

 private:
  // POSIX: a read-only fd (for a script, of the sealed copy); Windows: the deny-write file HANDLE
  std::intptr_t native_ = -1;
  Path path_;
  bool leased_ = false;
};

// Checks the program's code signature through the one open file that is later started: on
// POSIX a CMS signature appended in the layout of signed kernel modules, the content streamed
// through the digest in constant memory, chained to `trust.anchors_pem`, with the code-signing
// usage wherever the path names usages; on Windows Authenticode through WinVerifyTrust. Both
// apply the publisher pin. Fails when the file cannot be read, or with a text that starts with
// the reason (see signature_policy.hpp) when the signature is missing, does not match the
// bytes, or is not trusted, for code, by that publisher.
std::expected<VerifiedProgram, Failure> verify_program(const Path& program, const SignatureTrust& trust);

// Starts a verified program with no arguments and this process's environment, working
// directory and standard handles; nothing passes through a shell. The program is given up
// once the child exists: nothing of ours keeps the file open while or after the child runs.
// On POSIX a program whose read lease was broken (someone opened it for writing after the
// check began) is not started: that fails with the "text file busy" code.
std::expected<Process, Failure> start_verified(VerifiedProgram program);

// The proxy the user's system settings choose for a request to `url`: on Windows as WinHTTP
// resolves the Internet Options (automatic detection through WPAD, a configuration script, then
// the fixed proxy and its bypass list). None when the request goes direct, and always on POSIX,
// where libcurl reads the proxy environment variables itself.
struct SystemProxy {
  std::string servers;  // "host:port", or per scheme: "http=host:port;https=host:port"
  std::string bypass;   // entries separated by ';' or whitespace; "<local>" means plain host names
  // Named by the user's settings (the fixed proxy, or the configuration script at the address
  // they give) rather than found by automatic detection, which anyone on the network can answer.
  bool named = true;
};
std::optional<SystemProxy> system_proxy(std::string_view url);

// Opens an http or https address in the user's web browser. Any other address is refused.
std::expected<void, Failure> open_in_browser(std::string_view url);

// The system's message for an OS error code of this platform's own kind.
std::string system_message(int code);

}  // namespace kp::platform
