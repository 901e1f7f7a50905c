// Win32 helpers for the *_win32 files of every layer (platform/, net/, crash/, shell/).
// UTF-8 <-> UTF-16 at the boundary, GetLastError and HRESULT values turned into Failures, an
// owned HANDLE, a COM apartment, and the run-time look-up of a system DLL's function. The
// platform layer's own Win32 declarations are in platform/win32_platform.hpp.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <objbase.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/failure.hpp"

namespace kp::platform::win32 {

// Strict conversions: ill-formed input (bad UTF-8, a lone surrogate) gives nullopt rather
// than replacement characters.
std::optional<std::wstring> widen(std::string_view utf8);
std::optional<std::string> narrow(std::wstring_view utf16);
// Lenient ones, for paths and texts shown: ill-formed input becomes U+FFFD.
std::wstring widen_lenient(std::string_view utf8);
std::string narrow_lenient(std::wstring_view utf16);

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

// Makes COM usable on this thread for the shell's calls while it lives; a thread that already
// chose another apartment keeps it.
class ComScope {
 public:
  ComScope() : initialized_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (initialized_) ::CoUninitialize();
  }

 private:
  bool initialized_;
};

// A function of a system DLL looked up at run time: one that older Windows lacks, or one of a
// DLL the program does not import. A DLL the process already has (kernel32, ntdll, user32) is
// used as it is; any other is loaded from System32 only, never from the program's folder, and
// stays loaded. nullptr when the DLL or the function is missing.
template <class Function>
Function system_function(const wchar_t* dll, const char* name) {
  HMODULE module = ::GetModuleHandleW(dll);
  if (module == nullptr) module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

}  // namespace kp::platform::win32
