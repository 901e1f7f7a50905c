// OutputFile on Windows: a file HANDLE with GetLastError translated where it occurs.
#include "platform/win32_support.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace kp::platform {

std::expected<OutputFile, Failure> OutputFile::create(const Path& path) {
  // Readers may look at the file while it grows; nobody else may write to it or remove it.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error());
  return OutputFile(win32::from_handle(handle));
}

std::expected<void, Failure> OutputFile::write_all(std::string_view bytes) {
  if (native_ == -1) return std::unexpected(Failure::from_windows(ERROR_INVALID_HANDLE));
  const HANDLE handle = win32::to_handle(native_);
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count; larger pieces go in slices.
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), piece, &written, nullptr)) return std::unexpected(win32::last_error());
    if (written == 0) return std::unexpected(Failure::from_windows(ERROR_WRITE_FAULT));
    bytes.remove_prefix(written);
  }
  return {};
}

std::expected<void, Failure> OutputFile::close() {
  if (native_ == -1) return {};
  // The handle is gone whatever CloseHandle says, so it is never closed twice.
  if (!::CloseHandle(win32::to_handle(std::exchange(native_, -1)))) return std::unexpected(win32::last_error());
  return {};
}

}  // namespace kp::platform
