// A screen reader's view of the program's window, from another process, through MSAA: the
// client object of the window (AccessibleObjectFromWindow(OBJID_CLIENT)) and its children, one
// line each; with "press", the default action of its push button, then the WinEvents the window
// sends in the next seconds (SetWinEventHook, out of context), then the tree again.
//   msaa_client.exe [press SECONDS]
// Lines: "node ID role=R state=0xS name=N value=V action=A box=X,Y,W,H", "hit ID", "nav ...",
// "pressed HRESULT", "event 0xE CHILD", "end".
#include <windows.h>
#include <oleacc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Defined here: in a static build the import library's symbol may be a thunk, not the GUID.
constexpr GUID accessible_iid = {0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

HWND program_window = nullptr;

std::string utf8(BSTR text) {
  if (text == nullptr) return "";
  const int length = static_cast<int>(::SysStringLen(text));
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  ::SysFreeString(text);
  return out;
}

VARIANT child(long id) {
  VARIANT v;
  ::VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = id;
  return v;
}

long as_id(const VARIANT& v) { return v.vt == VT_I4 ? v.lVal : -1; }

void print_tree(IAccessible* accessible) {
  long count = -1;
  accessible->get_accChildCount(&count);
  std::printf("children %ld\n", count);
  for (long id = 0; id <= count; ++id) {
    const VARIANT self = child(id);
    VARIANT role, state;
    ::VariantInit(&role);
    ::VariantInit(&state);
    accessible->get_accRole(self, &role);
    accessible->get_accState(self, &state);
    BSTR name = nullptr, value = nullptr, action = nullptr, description = nullptr;
    accessible->get_accName(self, &name);
    accessible->get_accDescription(self, &description);
    accessible->get_accValue(self, &value);
    accessible->get_accDefaultAction(self, &action);
    long x = 0, y = 0, w = 0, h = 0;
    accessible->accLocation(&x, &y, &w, &h, self);
    std::printf("node %ld role=%ld state=0x%lx name=%s value=%s action=%s box=%ld,%ld,%ld,%ld description=%s\n", id,
                as_id(role), static_cast<unsigned long>(as_id(state)), utf8(name).c_str(), utf8(value).c_str(),
                utf8(action).c_str(), x, y, w, h, utf8(description).c_str());
    if (id > 0 && w > 0 && h > 0) {
      VARIANT hit;
      ::VariantInit(&hit);
      accessible->accHitTest(x + w / 2, y + h / 2, &hit);
      std::printf("hit %ld %ld\n", id, as_id(hit));
    }
  }
  VARIANT first, next, last;
  ::VariantInit(&first);
  ::VariantInit(&next);
  ::VariantInit(&last);
  accessible->accNavigate(NAVDIR_FIRSTCHILD, child(CHILDID_SELF), &first);
  accessible->accNavigate(NAVDIR_NEXT, child(1), &next);
  accessible->accNavigate(NAVDIR_LASTCHILD, child(CHILDID_SELF), &last);
  std::printf("nav first=%ld next-of-1=%ld last=%ld\n", as_id(first), as_id(next), as_id(last));
  std::fflush(stdout);
}

void CALLBACK on_event(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG id, DWORD, DWORD) {
  if (window != program_window || object != OBJID_CLIENT) return;
  std::printf("event 0x%lx %ld\n", static_cast<unsigned long>(event), id);
  std::fflush(stdout);
}

void pump(DWORD milliseconds) {
  const DWORD end = ::GetTickCount() + milliseconds;
  for (;;) {
    const DWORD now = ::GetTickCount();
    if (static_cast<LONG>(end - now) <= 0) return;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, end - now, QS_ALLINPUT);
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool press = argc >= 3 && std::string(argv[1]) == "press";
  const DWORD listen_ms = press ? static_cast<DWORD>(std::atoi(argv[2]) * 1000) : 0;
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  for (int i = 0; i < 200 && program_window == nullptr; ++i) {
    program_window = ::FindWindowW(L"KestrelpixShellWindow", nullptr);
    if (program_window == nullptr) ::Sleep(100);
  }
  if (program_window == nullptr) {
    std::printf("no window\n");
    return 2;
  }
  IAccessible* accessible = nullptr;
  const HRESULT got = ::AccessibleObjectFromWindow(program_window, static_cast<DWORD>(OBJID_CLIENT), accessible_iid,
                                                   reinterpret_cast<void**>(&accessible));
  if (FAILED(got) || accessible == nullptr) {
    std::printf("no object 0x%lx\n", static_cast<unsigned long>(got));
    return 3;
  }
  print_tree(accessible);
  if (press) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(program_window, &process);
    const HWINEVENTHOOK hook =
        ::SetWinEventHook(EVENT_MIN, 0x80FF, nullptr, on_event, process, 0, WINEVENT_OUTOFCONTEXT);
    long count = 0;
    accessible->get_accChildCount(&count);
    for (long id = 1; id <= count; ++id) {
      VARIANT role;
      ::VariantInit(&role);
      accessible->get_accRole(child(id), &role);
      if (as_id(role) != ROLE_SYSTEM_PUSHBUTTON) continue;
      std::printf("pressed 0x%lx\n", static_cast<unsigned long>(accessible->accDoDefaultAction(child(id))));
      std::fflush(stdout);
      break;
    }
    pump(listen_ms);
    if (hook != nullptr) ::UnhookWinEvent(hook);
    print_tree(accessible);
  }
  accessible->Release();
  std::printf("end\n");
  std::fflush(stdout);
  ::CoUninitialize();
  return 0;
}
