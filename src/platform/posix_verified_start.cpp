// Starting a verified program on POSIX: the child executes the very descriptor that was checked
// (execveat on it), never a path that could be swapped after the check. For a script that is
// the sealed memory copy made during the check, which the interpreter then reads back.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/platform.hpp"

extern char** environ;

namespace kp::platform {
namespace {

bool is_script(int fd) {
  char head[2] = {};
  return ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

// A downloaded file has no execute permission; exec needs the owner's. Write permission stays,
// so that "Try again" can download over the file.
std::expected<void, Failure> make_executable(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(Failure::from_errno(errno));
  if ((info.st_mode & S_IXUSR) != 0) return {};
  if (::fchmod(fd, (info.st_mode & 07777) | S_IXUSR) != 0) return std::unexpected(Failure::from_errno(errno));
  return {};
}

// Marks every descriptor from `first` on close-on-exec; async-signal-safe, for a forked child.
// Kernels before 5.11 lack the flag: then each descriptor in turn, up to the process's limit.
void close_on_exec_from(int first, long open_max) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (long fd = first; fd < open_max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

void close_pipe(int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

// The descriptor goes when this returns (with `program`): the child has its own copy, so
// nothing here holds the file once the child exists.
std::expected<Process, Failure> start_verified(VerifiedProgram program) {
  const int fd = static_cast<int>(program.native());
  if (fd < 0) return std::unexpected(Failure::from_errno(EBADF));
  // A broken lease (F_UNLCK while a writer waits, or after the break time ran out) means the
  // bytes may have changed since they were checked. A writer arriving after this waits for the
  // release below, when the running program is no longer writable (ETXTBSY) or already read.
  if (program.leased() && ::fcntl(fd, F_GETLEASE) != F_RDLCK) {
    return std::unexpected(Failure("the program was opened for writing after its check", std::errc::text_file_busy));
  }
  if (auto executable = make_executable(fd); !executable) return std::unexpected(executable.error());
  // An interpreter reads a script back through /dev/fd/N, so that descriptor must survive exec
  // (in the child only: here it stays close-on-exec).
  const bool keep_fd_open = is_script(fd);

  std::string name = program.path().filename().string();
  if (name.empty()) name = "installer";
  char* argv[] = {name.data(), nullptr};

  // The child reports a failed exec through this pipe; a successful exec closes it silently.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(Failure::from_errno(errno));

  const long open_max = std::max(::sysconf(_SC_OPEN_MAX), 1024L);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    close_pipe(report);
    return std::unexpected(Failure::from_errno(err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the parent may have other threads.
    ::close(report[0]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};  // this process ignores SIGPIPE and SIGIO; the installer must not
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    ::sigaction(SIGIO, &default_action, nullptr);
    // Nothing but the standard descriptors (and a script's own) reaches the installer: libraries
    // open theirs without close-on-exec.
    close_on_exec_from(STDERR_FILENO + 1, open_max);
    if (keep_fd_open) ::fcntl(fd, F_SETFD, 0);
    ::syscall(SYS_execveat, fd, "", argv, environ, AT_EMPTY_PATH);
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }

  ::close(report[1]);
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (program.leased()) ::fcntl(fd, F_SETLEASE, F_UNLCK);  // a script's interpreter shares the file
  if (got == 0) return Process(static_cast<std::intptr_t>(pid));

  // The exec failed: collect the child so it leaves no zombie behind.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(Failure::from_errno(got == sizeof child_errno ? child_errno : ECHILD));
}

}  // namespace kp::platform
