// Code signatures on Windows: Authenticode through WinVerifyTrust. The file is opened once,
// without write or delete sharing, before the check and stays open until the verified program
// has been started, so nobody can change or swap it in between: the file checked is the file
// that runs.
#include "platform/win32_support.hpp"

#include <softpub.h>
#include <wintrust.h>

#include "platform/platform.hpp"

namespace kp::platform {
namespace {

// The system's generic Authenticode policy on the open file: no user interface, revocation
// not checked, and the verification state released again before returning.
LONG check_signature(const Path& path, HANDLE file) {
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = path.c_str();
  file_info.hFile = file;

  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const HWND no_user = static_cast<HWND>(INVALID_HANDLE_VALUE);
  const LONG status = ::WinVerifyTrust(no_user, &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(no_user, &action, &data);
  return status;
}

}  // namespace

VerifiedProgram& VerifiedProgram::operator=(VerifiedProgram&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) ::CloseHandle(win32::to_handle(native_));
    native_ = std::exchange(other.native_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

VerifiedProgram::~VerifiedProgram() {
  if (native_ != -1) ::CloseHandle(win32::to_handle(native_));
}

// Trust is the system's: WinVerifyTrust has no way to add anchors of our own, so extra anchors
// are not used here (a test root goes into the user's root store instead). A caller that
// refuses the system's store cannot be served and is refused rather than trusted.
std::expected<VerifiedProgram, Failure> verify_program(const Path& program, const SignatureTrust& trust) {
  if (!trust.use_system_store) return std::unexpected(Failure::from_windows(ERROR_NOT_SUPPORTED));
  std::error_code ec;
  Path path = std::filesystem::absolute(program, ec);
  if (ec) return std::unexpected(Failure(ec));

  win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(win32::last_error());

  const LONG status = check_signature(path, file.get());
  if (status != ERROR_SUCCESS) return std::unexpected(Failure::from_windows(static_cast<std::uint32_t>(status)));
  return VerifiedProgram(win32::from_handle(file.release()), std::move(path));
}

std::expected<Process, Failure> start_verified(const VerifiedProgram& program) {
  if (program.native() == -1) return std::unexpected(Failure::from_windows(ERROR_INVALID_HANDLE));
  auto handle = win32::create_process(program.path());
  if (!handle) return std::unexpected(handle.error());
  return Process(win32::from_handle(*handle));
}

}  // namespace kp::platform
