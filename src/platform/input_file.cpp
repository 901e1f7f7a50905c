// Reading a whole small file through InputFile, the same on every platform.
#include <system_error>

#include "platform/platform.hpp"

namespace kp::platform {

std::expected<std::string, Failure> read_regular_file(const Path& path, std::uint64_t max_bytes) {
  auto file = InputFile::open_regular(path);
  if (!file) return std::unexpected(file.error());
  if (file->size() > max_bytes) return std::unexpected(Failure("the file is too large", std::errc::file_too_large));
  std::string bytes(static_cast<std::size_t>(file->size()), '\0');
  if (!bytes.empty() && !file->read_at(0, bytes.data(), bytes.size())) {
    return std::unexpected(Failure("the file could not be read whole", std::errc::io_error));
  }
  return bytes;
}

}  // namespace kp::platform
