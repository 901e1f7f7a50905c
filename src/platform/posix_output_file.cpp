// OutputFile on POSIX: a plain descriptor with errno translated where it occurs. A symbolic link
// at the path is never written through (ELOOP); in the kept folder the file is opened relative
// to it (posix_files.hpp).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.hpp"
#include "platform/posix_files.hpp"

namespace kp::platform {

std::expected<OutputFile, Failure> OutputFile::create(const Path& path) {
  int fd = -1;
  do {
    fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Failure::from_errno(errno));
  return OutputFile(static_cast<std::intptr_t>(fd));
}

std::expected<void, Failure> OutputFile::write_all(std::string_view bytes) {
  if (native_ == -1) return std::unexpected(Failure::from_errno(EBADF));
  const int fd = static_cast<int>(native_);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Failure::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, Failure> OutputFile::close() {
  if (native_ == -1) return {};
  // Linux releases the descriptor even when close fails, so it is never retried.
  const int rc = ::close(static_cast<int>(std::exchange(native_, -1)));
  if (rc != 0 && errno != EINTR) return std::unexpected(Failure::from_errno(errno));
  return {};
}

}  // namespace kp::platform
