// A stand-in installer for the Windows end-to-end run. Run under any other name, it "installs"
// the product: it copies itself to <local application data>\Programs\Kestrelpix\Kestrelpix.exe
// and notes the run in installs.log there. Run as Kestrelpix.exe, it is the product: it notes
// the launch in launched.log beside itself. The padding gives the download several progress steps.
#include <windows.h>
#include <shlobj.h>

#include <string>

namespace {

// Initialised data occupies the file, so the program is large enough to show progress.
volatile const char padding[768 * 1024] = {1};

std::wstring own_path() {
  std::wstring path(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path;
}

bool append_line(const std::wstring& file, const char* line) {
  HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = ::WriteFile(h, line, static_cast<DWORD>(std::char_traits<char>::length(line)), &written, nullptr);
  ::CloseHandle(h);
  return ok != FALSE;
}

}  // namespace

int main() {
  (void)padding[0];
  const std::wstring self = own_path();
  const std::wstring::size_type slash = self.find_last_of(L"\\/");
  const std::wstring folder = self.substr(0, slash);
  const std::wstring name = self.substr(slash + 1);

  if (::lstrcmpiW(name.c_str(), L"Kestrelpix.exe") == 0) {
    return append_line(folder + L"\\launched.log", "launched\n") ? 0 : 2;
  }

  PWSTR local = nullptr;
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) return 3;
  std::wstring dest = std::wstring(local) + L"\\Programs";
  ::CoTaskMemFree(local);
  ::CreateDirectoryW(dest.c_str(), nullptr);
  dest += L"\\Kestrelpix";
  ::CreateDirectoryW(dest.c_str(), nullptr);
  if (!append_line(dest + L"\\installs.log", "installed\n")) return 4;
  if (!::CopyFileW(self.c_str(), (dest + L"\\Kestrelpix.exe").c_str(), FALSE)) return 5;
  return 0;
}
