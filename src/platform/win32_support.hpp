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

#include <objbase.h>
#include <shellapi.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "platform/platform.hpp"

namespace kp::platform::win32 {

// Strict conversions: ill-formed input (bad UTF-8, a lone surrogate) gives nullopt rather
// than replacement characters.
std::optional<std::wstring> widen(std::string_view utf8);
std::optional<std::string> narrow(std::wstring_view utf16);
// Lenient ones, for paths: ill-formed input becomes U+FFFD.
std::wstring widen_lenient(std::string_view utf8);
std::string narrow_lenient(std::wstring_view utf16);

// The path joined to the working directory and made canonical in form, as GetFullPathNameW
// does (what std::filesystem::absolute does on Windows).
std::expected<Path, Failure> absolute(const Path& path);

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

// One SID-bearing record of the process token (TokenUser or TokenOwner); empty when it cannot
// be read.
std::vector<unsigned char> token_record(TOKEN_INFORMATION_CLASS kind);

// A new folder with an explicit, protected access list for the user, SYSTEM and Administrators
// alone, inherited by what is made inside it.
std::expected<void, Failure> create_private_directory(const Path& path);
// Gives an existing folder (of this user) that access list unless its own already grants no
// one else, and checks the result.
std::expected<void, Failure> make_access_private(const Path& folder);

inline HANDLE to_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
inline std::intptr_t from_handle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// CreateProcessW with the quoted program path as the whole command line: no arguments, no
// creation flags, this process's environment and working directory. The thread handle is
// closed at once; the process handle is the caller's.
std::expected<HANDLE, Failure> create_process(const Path& program);

// The shell's "runas" on the program as an "exefile" whatever its name (the UAC prompt), for a
// program whose manifest asks for administrator rights. A declined prompt fails with
// ERROR_CANCELLED. The process handle is the caller's.
std::expected<HANDLE, Failure> create_elevated_process(const Path& program);

// HKEY_LOCAL_MACHINE\Software\Classes\exefile, open for reading while this lives: the class
// the elevated start names by key, so that no per-user class can stand in for it.
class MachineExeClass {
 public:
  static std::expected<MachineExeClass, Failure> open();
  MachineExeClass(MachineExeClass&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  MachineExeClass& operator=(MachineExeClass&&) = delete;
  ~MachineExeClass();
  HKEY get() const { return key_; }

 private:
  explicit MachineExeClass(HKEY key) : key_(key) {}
  HKEY key_ = nullptr;
};

// What create_elevated_process hands ShellExecuteExW for `file`.
SHELLEXECUTEINFOW elevation_request(const wchar_t* file, const MachineExeClass& exe_class);

// CreateProcessW's answer for a program whose manifest asks for administrator rights (not in
// every SDK's headers).
inline constexpr DWORD error_elevation_required = 740;

// How a checked program is started: CreateProcessW, and the elevated start when that answers
// ERROR_ELEVATION_REQUIRED. Tests replace either, since Wine never asks for elevation.
using ProgramStarter = std::expected<HANDLE, Failure> (*)(const Path&);
struct ProgramStarters {
  ProgramStarter plain = create_process;
  ProgramStarter elevated = create_elevated_process;
};
std::expected<HANDLE, Failure> start_program(const Path& program, const ProgramStarters& starters);

// platform::start_verified with the starters given.
std::expected<Process, Failure> start_verified(VerifiedProgram program, const ProgramStarters& starters);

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

}  // namespace kp::platform::win32
