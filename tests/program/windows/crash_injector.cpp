// Makes a running program crash from outside, for the Windows end-to-end run: it starts a thread
// in every process of the given image name at an address that cannot run, so the target takes
// an access violation on that thread, as a fault of its own would. Exits 0 when it hit at least
// one process.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crash_injector IMAGE-NAME\n");
    return 2;
  }
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 3;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int hit = 0;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (::_wcsicmp(entry.szExeFile, argv[1]) != 0) continue;
    HANDLE process = ::OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                       PROCESS_VM_WRITE | PROCESS_VM_READ,
                                   FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    // Address 0x10: never mapped, so executing it faults at once.
    auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(static_cast<std::uintptr_t>(0x10));
    if (HANDLE thread = ::CreateRemoteThread(process, nullptr, 0, start, nullptr, 0, nullptr)) {
      ++hit;
      ::CloseHandle(thread);
    }
    ::CloseHandle(process);
  }
  ::CloseHandle(snapshot);
  std::printf("%d\n", hit);
  return hit > 0 ? 0 : 1;
}
