// The Windows program's entry point, ahead of the C runtime's: before static constructors run
// and before any delay-loaded DLL is called, DLLs may come from the system folder only. The
// import table names only KnownDLLs, which the loader takes from there anyway; everything else
// (cmake/DelayLoad.cmake) is loaded at its first call, under this rule, never from the
// program's own folder. main() hardens again and reports a failure there.
#include <windows.h>

extern "C" int WinMainCRTStartup();

extern "C" int kp_process_entry() {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  return WinMainCRTStartup();
}
