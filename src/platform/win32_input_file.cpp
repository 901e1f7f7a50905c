// InputFile on Windows: a file HANDLE that must be a disk file, read with explicit offsets.
#include "platform/win32_support.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace kp::platform {

std::expected<InputFile, Failure> InputFile::open_regular(const Path& path) {
  // Without the backup-semantics flag a directory does not open at all; a pipe or a device does,
  // and is refused by its type.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(handle);
    return std::unexpected(Failure::from_windows(ERROR_INVALID_PARAMETER));
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return InputFile(win32::from_handle(handle), size);
}

bool InputFile::read_at(std::uint64_t offset, void* out, std::size_t size) const {
  if (native_ == -1) return false;
  auto* to = static_cast<char*>(out);
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
    DWORD got = 0;
    if (!::ReadFile(win32::to_handle(native_), to, piece, &got, &at) || got == 0) return false;
    to += got;
    size -= got;
    offset += got;
  }
  return true;
}

void InputFile::close() {
  if (native_ != -1) ::CloseHandle(win32::to_handle(std::exchange(native_, -1)));
}

}  // namespace kp::platform
