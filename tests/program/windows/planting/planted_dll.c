/* A DLL planted beside a program under the name of a system DLL it uses. When anything loads
   it, it leaves a marker file "<its name>.loaded" in the folder named by KP_PLANT_MARKERS. Its
   exports (every one a stub) come from the .def file it is linked with, so that a program that
   names it in its import table would start with it and show the marker. */
#include <windows.h>

__declspec(dllexport) int kp_planted_stub(void) { return 0; }

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t folder[MAX_PATH], module[MAX_PATH], marker[2 * MAX_PATH + 16];
  DWORD length = GetEnvironmentVariableW(L"KP_PLANT_MARKERS", folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  DWORD got = GetModuleFileNameW(self, module, MAX_PATH);
  if (got == 0 || got >= MAX_PATH) return TRUE;
  const wchar_t* name = module;
  for (const wchar_t* p = module; *p; ++p) {
    if (*p == L'\\' || *p == L'/') name = p + 1;
  }
  lstrcpyW(marker, folder);
  lstrcatW(marker, L"\\");
  lstrcatW(marker, name);
  lstrcatW(marker, L".loaded");
  HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}
