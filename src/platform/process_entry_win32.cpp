// The Windows program's entry point, ahead of the C runtime's: before static constructors run
// and before any delay-loaded DLL is called, DLLs may come from the system folder only. The
// import table is to name only KnownDLLs, which the loader takes from there anyway, with
// everything else delay-loaded (cmake/DelayLoad.cmake) under this rule; the link does not take
// the delay-import libraries yet (docs/windows.md). main() hardens again and reports a failure.
#include <windows.h>

extern "C" int WinMainCRTStartup();

extern "C" int kp_process_entry() {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  return WinMainCRTStartup();
}
