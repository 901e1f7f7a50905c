// InputFile on POSIX: opened without waiting (O_NONBLOCK, which a FIFO would otherwise need a
// writer for), then checked on the descriptor itself, so no swap between check and use helps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.hpp"

namespace kp::platform {

std::expected<InputFile, Failure> InputFile::open_regular(const Path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Failure::from_errno(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int err = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::unexpected(Failure::from_errno(err));
  }
  return InputFile(static_cast<std::intptr_t>(fd), static_cast<std::uint64_t>(info.st_size));
}

bool InputFile::read_at(std::uint64_t offset, void* out, std::size_t size) const {
  if (native_ == -1) return false;
  auto* to = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t got = ::pread(static_cast<int>(native_), to, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    to += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

void InputFile::close() {
  if (native_ != -1) ::close(static_cast<int>(std::exchange(native_, -1)));
}

}  // namespace kp::platform
