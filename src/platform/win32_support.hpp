// Helpers shared by the Win32 files of the platform layer: UTF-8 <-> UTF-16 at the boundary,
// GetLastError and HRESULT values turned into Failures, and an owned HANDLE.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "failure.hpp"

namespace kp::platform::win32 {

// Strict conversions: ill-formed input (bad UTF-8, a lone surrogate) gives nullopt rather
// than replacement characters.
std::optional<std::wstring> widen(std::string_view utf8);
std::optional<std::string> narrow(std::wstring_view utf16);

inline Failure last_error() { return Failure::from_windows(::GetLastError()); }

// A Win32 error carried in an HRESULT is reported as that error; any other HRESULT as itself.
inline Failure hresult_failure(HRESULT hr) {
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return Failure::from_windows(HRESULT_CODE(hr));
  return Failure::from_windows(static_cast<std::uint32_t>(hr));
}

// Text that cannot be converted fails like the system does with such a name.
inline Failure invalid_text() { return Failure::from_windows(ERROR_NO_UNICODE_TRANSLATION); }

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&&) = delete;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

inline HANDLE to_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
inline std::intptr_t from_handle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// CreateProcessW with the quoted program path as the whole command line: no arguments, no
// creation flags, this process's environment and working directory. The thread handle is
// closed at once; the process handle is the caller's.
std::expected<HANDLE, Failure> create_process(const std::filesystem::path& program);

}  // namespace kp::platform::win32
