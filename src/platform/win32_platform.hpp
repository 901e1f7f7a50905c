// The platform layer's own Win32 declarations, shared by its win32*.cpp files (and their tests):
// absolute paths, private folders and how a checked program is started.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/platform.hpp"
#include "platform/win32_support.hpp"

#include <shellapi.h>

namespace kp::platform::win32 {

// The path joined to the working directory and made canonical in form, as GetFullPathNameW
// does (what std::filesystem::absolute does on Windows).
std::expected<Path, Failure> absolute(const Path& path);

// One SID-bearing record of the process token (TokenUser or TokenOwner); empty when it cannot
// be read.
std::vector<unsigned char> token_record(TOKEN_INFORMATION_CLASS kind);

// A new folder with an explicit, protected access list for the user, SYSTEM and Administrators
// alone, inherited by what is made inside it.
std::expected<void, Failure> create_private_directory(const Path& path);
// Gives an existing folder (of this user) that access list unless its own already grants no
// one else, and checks the result.
std::expected<void, Failure> make_access_private(const Path& folder);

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

}  // namespace kp::platform::win32
