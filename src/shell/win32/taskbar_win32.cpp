#include "shell/win32/taskbar_win32.hpp"

#include <objbase.h>
#include <shobjidl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "diagnostics/log.hpp"

namespace kp::shell::win32 {

namespace {

constexpr std::string_view target = "shell";
constexpr ULONGLONG steps = 1000;  // the share done, in thousandths

std::string hresult_text(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

TBPFLAG flag_of(TaskProgress::State state) {
  switch (state) {
    case TaskProgress::State::Normal: return TBPF_NORMAL;
    case TaskProgress::State::Error: return TBPF_ERROR;
    case TaskProgress::State::NoProgress: break;
  }
  return TBPF_NOPROGRESS;
}

}  // namespace

Taskbar::Taskbar(HWND window) : window_(window), button_created_(::RegisterWindowMessageW(L"TaskbarButtonCreated")) {
  // Run elevated, the window would not get Explorer's message without this.
  if (button_created_ != 0) ::ChangeWindowMessageFilterEx(window_, button_created_, MSGFLT_ALLOW, nullptr);
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE: already initialised on this thread, still ours to balance. A thread in the other
  // apartment model (RPC_E_CHANGED_MODE) can use the interface all the same.
  com_initialised_ = SUCCEEDED(com);
  connect();
}

Taskbar::~Taskbar() {
  if (list_ != nullptr) list_->Release();
  if (com_initialised_) ::CoUninitialize();
}

void Taskbar::connect() {
  if (list_ != nullptr || unavailable_) return;
  ITaskbarList3* list = nullptr;
  HRESULT result = ::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                      reinterpret_cast<void**>(&list));
  if (SUCCEEDED(result)) {
    result = list->HrInit();
    if (FAILED(result)) list->Release();
  }
  if (FAILED(result)) {
    // Systems without it (Wine among them) simply show no progress there: not an error.
    unavailable_ = true;
    log::debug(target, "no taskbar progress: ITaskbarList3 is not available (" + hresult_text(result) + ")");
    return;
  }
  list_ = list;
}

void Taskbar::show(const TaskProgress& progress) {
  if (progress == wanted_) return;
  wanted_ = progress;
  apply();
}

void Taskbar::handle_message(UINT message) {
  if (button_created_ == 0 || message != button_created_) return;
  connect();
  apply();
}

void Taskbar::apply() {
  if (list_ == nullptr) return;
  // Before the button exists these fail; the button's creation message brings them again.
  const TBPFLAG flag = flag_of(wanted_.state);
  if (flag != TBPF_NOPROGRESS) {
    const float done = std::isfinite(wanted_.done) ? std::clamp(wanted_.done, 0.0F, 1.0F) : 0.0F;
    list_->SetProgressValue(window_, static_cast<ULONGLONG>(std::lround(done * static_cast<float>(steps))), steps);
  }
  list_->SetProgressState(window_, flag);
}

}  // namespace kp::shell::win32
