// What a user sees of the program before its window: one instance at a time (a named mutex in
// the session's namespace, and the window of the instance that holds it found by its class and
// brought to the front), and a start-up failure in a message box.
#include "platform/win32_support.hpp"

#include "platform/platform.hpp"

namespace kp::platform {
namespace {

// Local\: one per logon session, so two users of one machine each run their own.
constexpr wchar_t mutex_name[] = L"Local\\Kestrelpix Downloader {5E0C7A9D-3B41-4F2A-9C6E-8D17B2F4A053}";
// The shell's window class (src/shell/win32/window_win32.cpp), which only this program registers.
constexpr wchar_t window_class[] = L"KestrelpixShellWindow";

// Held, never closed: the process's end releases the claim.
HANDLE g_mutex = nullptr;

}  // namespace

std::expected<InstanceClaim, Failure> claim_single_instance() {
  if (g_mutex != nullptr) return InstanceClaim::First;
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name);
  const DWORD error = ::GetLastError();
  if (mutex == nullptr) {
    // A mutex of that name made by a process of the same session that we may not open (another
    // integrity level) is still another instance.
    if (error == ERROR_ACCESS_DENIED) return InstanceClaim::AlreadyRunning;
    return std::unexpected(Failure::from_windows(error));
  }
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return InstanceClaim::AlreadyRunning;
  }
  g_mutex = mutex;
  return InstanceClaim::First;
}

void publish_instance_window(std::uint64_t) {}

void show_startup_failure(std::string_view title, std::string_view text) {
  const std::wstring wide_title = win32::widen_lenient(title), wide_text = win32::widen_lenient(text);
  // No owner: there is no window yet. Foreground, since nothing else shows the program started.
  ::MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

bool bring_running_instance_to_front() {
  HWND window = ::FindWindowW(window_class, nullptr);
  if (window == nullptr) return false;
  DWORD process = 0;
  ::GetWindowThreadProcessId(window, &process);
  // This start came from the user, so it may hand the foreground on: to the running instance,
  // and then take its window there itself.
  if (process != 0) ::AllowSetForegroundWindow(process);
  if (::IsIconic(window)) ::ShowWindowAsync(window, SW_RESTORE);
  return ::SetForegroundWindow(window) != FALSE;
}

}  // namespace kp::platform
