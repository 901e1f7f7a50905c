// One instance at a time on POSIX: an open-file-description lock on a file of the user's runtime
// (or cache) folder, and the window of the instance that holds it raised through the X window
// manager.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace kp::platform {
namespace {

constexpr const char* lock_name = "kestrelpix-downloader.lock";

// Kept open for the rest of the process: closing it would give the claim up.
int g_lock_fd = -1;

// The XDG rule for the runtime folder: the user's own directory, mode 0700. One that others may
// write to (a 1777 one, say) would let another user create the lock file first and hold it.
bool is_private_runtime_folder(const Path& folder) {
  struct stat info {};
  return folder.is_absolute() && ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

// Where the lock may live, in order: $XDG_RUNTIME_DIR when it is private, then the cache folder's
// private kestrelpix folder (made when missing, and only when it is needed).
std::optional<Path> lock_path(bool in_runtime_folder) {
  if (in_runtime_folder) {
    const auto runtime = environment_variable("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty() || !is_private_runtime_folder(Path(*runtime))) return std::nullopt;
    return Path(*runtime) / lock_name;
  }
  const auto cache = cache_folder();
  if (!cache || !ensure_private_directory(*cache / "kestrelpix")) return std::nullopt;
  return *cache / "kestrelpix" / lock_name;
}

// The first lock file that is the user's own regular file, opened with `flags`; a link, a pipe or
// a file of another user where the lock should be is passed over. -1 with errno when none is.
int open_trusted_lock_file(int flags) {
  int error = ENOENT;
  for (const bool in_runtime_folder : {true, false}) {
    const auto path = lock_path(in_runtime_folder);
    if (!path) continue;
    const int fd = ::open(path->c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
      error = errno;
      continue;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) return fd;
    ::close(fd);
    error = EPERM;
  }
  errno = error;
  return -1;
}

struct PublishedWindow {
  std::uint64_t window = 0;
  std::optional<long> pid;  // the process that owns it
};

// The window id (and process id) that the running instance wrote into the lock file.
PublishedWindow published_window() {
  const int fd = open_trusted_lock_file(O_RDONLY);
  if (fd < 0) return {};
  char text[64];
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  ::close(fd);
  PublishedWindow published;
  if (got <= 0) return published;
  const char* end = text + got;
  auto [at, ec] = std::from_chars(text, end, published.window);
  if (ec != std::errc()) return {};
  long pid = 0;
  if (at != end && *at == ' ' && std::from_chars(at + 1, end, pid).ec == std::errc() && pid > 0) published.pid = pid;
  return published;
}

// X errors (a window that does not exist) are noted, not fatal, while this checks a window.
int g_x_errors = 0;
int note_x_error(Display*, XErrorEvent*) {
  ++g_x_errors;
  return 0;
}

// Whether `window` exists and, when the lock file names the instance's process, belongs to it
// (_NET_WM_PID, which SDL sets): a stale or made-up id raises nothing.
bool is_instance_window(Display* display, Window window, std::optional<long> pid) {
  g_x_errors = 0;
  auto* previous = ::XSetErrorHandler(note_x_error);
  XWindowAttributes attributes{};
  bool ours = ::XGetWindowAttributes(display, window, &attributes) != 0;
  ::XSync(display, False);
  ours = ours && g_x_errors == 0;
  if (ours && pid) {
    const Atom wm_pid = ::XInternAtom(display, "_NET_WM_PID", True);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ours = wm_pid != None &&
           ::XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                &data) == Success &&
           data != nullptr && format == 32 && count == 1 && static_cast<long>(*reinterpret_cast<unsigned long*>(data)) == *pid;
    if (data != nullptr) ::XFree(data);
    ::XSync(display, False);
    ours = ours && g_x_errors == 0;
  }
  ::XSetErrorHandler(previous);
  return ours;
}

// Whether the window manager names _NET_ACTIVE_WINDOW among what it supports.
bool supports_active_window(Display* display, Window root, Atom active) {
  const Atom supported = ::XInternAtom(display, "_NET_SUPPORTED", True);
  if (supported == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (::XGetWindowProperty(display, root, supported, 0, 4096, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
      data != nullptr && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == active;
  }
  if (data != nullptr) ::XFree(data);
  return found;
}

}  // namespace

std::expected<InstanceClaim, Failure> claim_single_instance() {
  if (g_lock_fd >= 0) return InstanceClaim::First;
  const int fd = open_trusted_lock_file(O_RDWR | O_CREAT);
  if (fd < 0) return std::unexpected(Failure::from_errno(errno));
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;  // start 0, length 0: the whole file
  if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) return InstanceClaim::AlreadyRunning;
    return std::unexpected(Failure::from_errno(err));
  }
  // A window id that a previous instance left is not ours.
  if (::ftruncate(fd, 0) != 0) {
    // Harmless: a later start would only try to raise a window that no longer exists.
  }
  g_lock_fd = fd;
  return InstanceClaim::First;
}

void publish_instance_window(std::uint64_t native_window) {
  if (g_lock_fd < 0) return;
  const std::string text = std::to_string(native_window) + " " + std::to_string(::getpid()) + "\n";
  if (::ftruncate(g_lock_fd, 0) == 0) (void)!::pwrite(g_lock_fd, text.data(), text.size(), 0);
}

bool bring_running_instance_to_front() {
  const PublishedWindow published = published_window();
  if (published.window == 0) return false;
  const auto window = static_cast<Window>(published.window);
  Display* display = ::XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window root = DefaultRootWindow(display);
  const Atom active = ::XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  const bool listens = supports_active_window(display, root, active) && is_instance_window(display, window, published.pid);
  if (listens) {
    // The EWMH request to activate a window (which also restores a minimised one). Source 2
    // says a user asked for it, which it is: they started the program again.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = active;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    ::XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    ::XFlush(display);
  }
  ::XCloseDisplay(display);
  return listens;
}

}  // namespace kp::platform
