// One instance at a time on POSIX: an open-file-description lock on a file of the user's runtime
// (or cache) folder, and the window of the instance that holds it raised through the X window
// manager.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/platform.hpp"

namespace kp::platform {
namespace {

constexpr const char* lock_name = "kestrelpix-downloader.lock";

// Kept open for the rest of the process: closing it would give the claim up.
int g_lock_fd = -1;

// Where the lock lives: $XDG_RUNTIME_DIR when it names the user's own directory, else the cache
// folder's private kestrelpix folder (made when missing).
std::expected<Path, Failure> lock_path() {
  if (auto runtime = environment_variable("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    const Path folder(*runtime);
    if (folder.is_absolute() && is_own_directory(folder)) return folder / lock_name;
  }
  auto cache = cache_folder();
  if (!cache) return std::unexpected(cache.error());
  const Path folder = *cache / "kestrelpix";
  if (auto made = ensure_private_directory(folder); !made) return std::unexpected(made.error());
  return folder / lock_name;
}

int open_lock_file(const Path& path, int flags) {
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
}

// The window id that the running instance wrote into the lock file; 0 when none.
std::uint64_t published_window() {
  auto path = lock_path();
  if (!path) return 0;
  const int fd = open_lock_file(*path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return 0;
  char text[32];
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  ::close(fd);
  std::uint64_t id = 0;
  if (got > 0) std::from_chars(text, text + got, id);
  return id;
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
  auto path = lock_path();
  if (!path) return std::unexpected(path.error());
  const int fd = open_lock_file(*path, O_RDWR | O_CREAT);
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
  const std::string text = std::to_string(native_window) + "\n";
  if (::ftruncate(g_lock_fd, 0) == 0) (void)!::pwrite(g_lock_fd, text.data(), text.size(), 0);
}

bool bring_running_instance_to_front() {
  const std::uint64_t window = published_window();
  if (window == 0) return false;
  Display* display = ::XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window root = DefaultRootWindow(display);
  const Atom active = ::XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  const bool listens = supports_active_window(display, root, active);
  if (listens) {
    // The EWMH request to activate a window (which also restores a minimised one). Source 2
    // says a user asked for it, which it is: they started the program again.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(window);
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
