/* The control: loads each DLL named on the command line by name alone, with the default search
   order (the program's own folder first), as a program without our hardening would. */
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    if (LoadLibraryW(argv[i]) == NULL) failed = 1;
  }
  return failed;
}
