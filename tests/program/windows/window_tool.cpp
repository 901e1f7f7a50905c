// What the Windows end-to-end suite does to the program's windows from outside, as another
// program of the session would:
//   window_tool text TITLE         prints the text of the message box titled TITLE (exit 1: none)
//   window_tool end-session CLASS  asks the window of class CLASS whether the session may end
//                                  (WM_QUERYENDSESSION), then tells it that it ends
//                                  (WM_ENDSESSION), as Windows does at log-off; prints the answer
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring widen(const char* text) {
  std::wstring out(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), static_cast<int>(out.size()));
  out.resize(out.size() - 1);
  return out;
}

int box_text(const std::wstring& title) {
  // A message box is a dialog (#32770); its text is the static control 0xFFFF.
  HWND box = ::FindWindowW(L"#32770", title.c_str());
  if (box == nullptr) return 1;
  wchar_t text[4096] = {};
  ::GetDlgItemTextW(box, 0xFFFF, text, 4096);
  char utf8[16384] = {};
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
  std::printf("%s\n", utf8);
  return 0;
}

int end_session(const std::wstring& window_class) {
  HWND window = ::FindWindowW(window_class.c_str(), nullptr);
  if (window == nullptr) return 1;
  DWORD_PTR answer = 0;
  ::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
  std::printf("%s\n", answer != 0 ? "yes" : "no");
  std::fflush(stdout);
  ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string verb = argv[1];
  if (verb == "text") return box_text(widen(argv[2]));
  if (verb == "end-session") return end_session(widen(argv[2]));
  return 2;
}
