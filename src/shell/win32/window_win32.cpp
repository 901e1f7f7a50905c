// The Windows window on Win32 itself: a borderless window of the program's own class, Direct2D
// for the pixels (direct2d_win32.hpp), per-monitor DPI scaling, the taskbar button's progress
// (taskbar_win32.hpp). The runtime's queue wakes the loop with a posted message; the loop waits
// in MsgWaitForMultipleObjectsEx, so it never spins. The loop itself, the pointer, dragging by
// the background and the keyboard focus are the core's (shell/window_core.hpp).
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/log.hpp"
#include "platform/win32_support.hpp"
#include "shell/run.hpp"
#include "shell/win32/accessible_win32.hpp"
#include "shell/win32/direct2d_win32.hpp"
#include "shell/win32/high_contrast_win32.hpp"
#include "shell/win32/taskbar_win32.hpp"
#include "shell/window_core.hpp"

namespace kp::shell::detail {

namespace {

constexpr UINT wake_message = WM_APP + 1;
constexpr wchar_t class_name[] = L"KestrelpixShellWindow";
constexpr int icon_resource = 1;        // program.rc.in
constexpr WORD arrow_cursor = 32512;    // IDC_ARROW, which is a narrow string under this build

std::unexpected<ShellError> failure(ShellError::What what, std::string detail) {
  return std::unexpected(ShellError{what, std::move(detail)});
}

std::string hresult_detail(std::string_view what, HRESULT hr) {
  return std::string(what) + ": " + platform::win32::hresult_failure(hr).text();
}

// Per-monitor DPI functions of Windows 10 1607 and later, looked up in user32 (a KnownDLL) so
// the program still starts where they are missing, at 96 DPI.
struct DpiFunctions {
  using ForWindow = UINT(WINAPI*)(HWND);
  using MetricsForDpi = int(WINAPI*)(int, UINT);
  ForWindow for_window = nullptr;
  MetricsForDpi metrics = nullptr;
};

const DpiFunctions& dpi_functions() {
  static const DpiFunctions functions = [] {
    DpiFunctions f;
    f.for_window = platform::win32::system_function<DpiFunctions::ForWindow>(L"user32.dll", "GetDpiForWindow");
    f.metrics = platform::win32::system_function<DpiFunctions::MetricsForDpi>(L"user32.dll", "GetSystemMetricsForDpi");
    return f;
  }();
  return functions;
}

UINT dpi_of(HWND window) {
  const auto& f = dpi_functions();
  const UINT dpi = f.for_window != nullptr ? f.for_window(window) : 0;
  return dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

int scaled(int logical, UINT dpi) { return ::MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

// The program's own icon at the size this DPI asks for; the system scales nothing.
HICON icon_for(UINT dpi, bool small) {
  const auto& f = dpi_functions();
  const int metric = small ? SM_CXSMICON : SM_CXICON;
  const int side = f.metrics != nullptr ? f.metrics(metric, dpi) : scaled(::GetSystemMetrics(metric), dpi);
  return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon_resource), IMAGE_ICON,
                                         side, side, LR_DEFAULTCOLOR));
}

// The keys the shell acts on; with Ctrl or Alt held they are something else.
Key key_of(WPARAM virtual_key) {
  if (::GetKeyState(VK_CONTROL) < 0 || ::GetKeyState(VK_MENU) < 0) return Key::Other;
  switch (virtual_key) {
    case VK_RETURN: return Key::Enter;  // the keypad's Enter too: the same key code, extended
    case VK_SPACE: return Key::Space;
    case VK_TAB: return Key::Tab;
    case VK_UP:
    case VK_DOWN:
    case VK_LEFT:
    case VK_RIGHT: return Key::Arrow;
    default: return Key::Other;
  }
}

// The Win32 window as the core's backend: window messages become the core's events, and
// Direct2D paints the frames.
class Window final : public WindowBackend {
 public:
  // `post` queues a message for the application: screen readers' presses.
  Window(const Settings& settings, std::function<void(std::any)> post) : settings_(settings), post_(std::move(post)) {}
  ~Window() override {
    taskbar_.reset();  // lets go of the taskbar while the window still exists
    accessible_.reset();  // and of screen readers
    if (big_icon_ != nullptr) ::DestroyIcon(big_icon_);
    if (small_icon_ != nullptr) ::DestroyIcon(small_icon_);
    if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Before open(): the window's messages go to the core from its creation on. Detached
  // (nullptr) before the core goes, the messages of the window's last moments (DestroyWindow)
  // go to the system's default handling.
  void attach(WindowCore* core) { core_ = core; }
  HWND handle() const { return hwnd_; }

  std::expected<void, ShellError> open(const std::string& title_text) {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = &Window::procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(arrow_cursor));
    type.lpszClassName = class_name;
    if (::RegisterClassExW(&type) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return failure(ShellError::What::Window, platform::win32::last_error().text());
    }
    const std::wstring title = platform::win32::widen(title_text).value_or(L"");
    // Borderless and fixed in size; minimisable from the taskbar.
    const DWORD style = WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU;
    hwnd_ = ::CreateWindowExW(WS_EX_APPWINDOW, class_name, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                              settings_.width, settings_.height, nullptr, nullptr, type.hInstance, this);
    if (hwnd_ == nullptr) return failure(ShellError::What::Window, platform::win32::last_error().text());
    dpi_ = dpi_of(hwnd_);
    contrast_ = win32::system_high_contrast();
    place_centred();
    set_icons();
    // Before the window shows: the taskbar announces the window's button once it is shown.
    taskbar_ = std::make_unique<win32::Taskbar>(hwnd_);
    accessible_ = std::make_unique<win32::AccessibleWindow>(hwnd_, post_);
    // "Underline access keys" in the system's settings shows the keyboard cues, the focus ring
    // among them, from the start.
    BOOL cues = FALSE;
    if (::SystemParametersInfoW(SPI_GETKEYBOARDCUES, 0, &cues, 0) && cues) core_->focus_cues(true);
    return make_target();
  }

  std::expected<void, ShellError> wait_events(std::optional<FramePacer::Clock::duration> limit) override {
    DWORD timeout = INFINITE;
    if (limit) {
      timeout = limit->count() <= 0 ? 0
                                    : static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(*limit).count());
    }
    // Input already queued counts too, not only what arrived since the last look.
    if (::MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE) == WAIT_FAILED) {
      return failure(ShellError::What::Window, "waiting for events failed: " + platform::win32::last_error().text());
    }
    MSG message;
    while (!core_->quitting() && ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        core_->quit();
        break;
      }
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    return {};
  }

  void show() override {
    ::ShowWindow(hwnd_, SW_SHOWNORMAL);
    ::UpdateWindow(hwnd_);
  }

  Size logical_size() const override {
    RECT client{};
    if (hwnd_ != nullptr) ::GetClientRect(hwnd_, &client);
    const Size size{logical(client.right), logical(client.bottom)};
    return size.width > 0 ? size : Size{static_cast<float>(settings_.width), static_cast<float>(settings_.height)};
  }

  float scale() const override { return static_cast<float>(dpi_) / USER_DEFAULT_SCREEN_DPI; }

  void set_title(const std::string& title) override {
    ::SetWindowTextW(hwnd_, platform::win32::widen(title).value_or(L"").c_str());
  }

  void show_task_progress(const TaskProgress& progress) override {
    if (taskbar_) taskbar_->show(progress);
  }

  DragStart drag_start(float, float) const override {
    RECT window{};
    ::GetWindowRect(hwnd_, &window);
    return {{window.left, window.top}, pointer_on_screen()};
  }

  Point pointer_on_screen() const override {
    POINT pointer{};
    ::GetCursorPos(&pointer);
    return {pointer.x, pointer.y};
  }

  void move_window(Point position) override {
    ::SetWindowPos(hwnd_, nullptr, position.x, position.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  std::expected<bool, ShellError> draw(const Scene& scene) override {
    if (!target_) {
      if (auto made = make_target(); !made) return std::unexpected(made.error());
    }
    target_->BeginDraw();
    {
      win32::Direct2DCanvas canvas(target_.get());
      replay(scene, canvas);
    }
    const HRESULT hr = target_->EndDraw();
    if (hr == static_cast<HRESULT>(D2DERR_RECREATE_TARGET)) {
      target_.reset();  // the device was lost: a new target draws the next frame
      return false;
    }
    if (FAILED(hr)) return failure(ShellError::What::Graphics, hresult_detail("drawing the window", hr));
    return true;
  }

  std::optional<SystemColors> high_contrast() const override { return contrast_; }

  AccessibilitySink* accessibility() override { return accessible_.get(); }

  Point inner_on_screen() const override {
    POINT origin{0, 0};
    ::ClientToScreen(hwnd_, &origin);
    return {origin.x, origin.y};
  }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr || self->core_ == nullptr) return ::DefWindowProcW(hwnd, message, wparam, lparam);
    return self->handle(hwnd, message, wparam, lparam);
  }

  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (taskbar_) taskbar_->handle_message(message);
    WindowCore& core = *core_;
    switch (message) {
      case wake_message:
        core.messages_queued();
        return 0;
      case WM_CLOSE:
        core.close_requested();
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;  // nothing to save or ask: the session may end
      case WM_ENDSESSION:
        // Once this returns the process may be ended at any moment: close as a closed window
        // does, here and now.
        if (wparam != FALSE) {
          core.session_ending();
          // A sent message is handled inside the loop's wait without ending it: wake it, so that
          // it sees the end now rather than at the next message.
          ::PostMessageW(hwnd, WM_NULL, 0, 0);
        }
        return 0;
      case WM_PAINT: {
        PAINTSTRUCT paint_info;
        ::BeginPaint(hwnd, &paint_info);
        ::EndPaint(hwnd, &paint_info);
        core.exposed();  // drawn at the next frame, by the loop
        return 0;
      }
      case WM_ERASEBKGND:
        return 1;  // every frame covers the whole window
      case WM_GETOBJECT:
        if (accessible_) {
          if (auto object = accessible_->get_object(wparam, lparam)) return *object;
        }
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
      case WM_SETFOCUS:
      case WM_KILLFOCUS:
        if (accessible_) accessible_->focus_changed(message == WM_SETFOCUS);
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
      case WM_MOVE:
        core.moved();
        return 0;
      case WM_SETTINGCHANGE:
      case WM_SYSCOLORCHANGE:
      case WM_THEMECHANGED:
        // High contrast switched on or off, or its colours changed.
        if (auto now = win32::system_high_contrast(); now != contrast_) {
          contrast_ = now;
          core.exposed();
        }
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
      case WM_SIZE:
        if (target_) target_->Resize(D2D1::SizeU(LOWORD(lparam), HIWORD(lparam)));
        core.resized();
        return 0;
      case WM_DPICHANGED: {
        dpi_ = HIWORD(wparam);
        const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
        if (target_) target_->SetDpi(static_cast<float>(dpi_), static_cast<float>(dpi_));
        set_icons();
        ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        core.resized();
        return 0;
      }
      case WM_MOUSEMOVE:
        if (!tracking_leave_ && !core.dragging()) {
          TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, hwnd, 0};
          tracking_leave_ = ::TrackMouseEvent(&track) != FALSE;
        }
        core.pointer_moved(x_of(lparam), y_of(lparam));
        return 0;
      case WM_KEYDOWN:
        core.key_down(key_of(wparam), ::GetKeyState(VK_SHIFT) < 0, (lparam & (LPARAM{1} << 30)) != 0);
        return 0;
      case WM_MOUSELEAVE:
        tracking_leave_ = false;
        core.pointer_left();
        return 0;
      case WM_LBUTTONDOWN:
        ::SetCapture(hwnd);
        core.button_down(x_of(lparam), y_of(lparam));
        return 0;
      case WM_LBUTTONUP:
        core.button_up(x_of(lparam), y_of(lparam));
        // Only now: letting the capture go sends WM_CAPTURECHANGED, which cancels a press.
        ::ReleaseCapture();
        return 0;
      case WM_CAPTURECHANGED:
        core.pointer_cancelled();
        return 0;
      case WM_CHANGEUISTATE:
      case WM_UPDATEUISTATE:
        // The system's word on the keyboard cues (Alt, for one, clears UISF_HIDEFOCUS).
        if ((HIWORD(wparam) & UISF_HIDEFOCUS) != 0) {
          if (LOWORD(wparam) == UIS_CLEAR) core.focus_cues(true);
          if (LOWORD(wparam) == UIS_SET) core.focus_cues(false);
        }
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
      default:
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }
  }

  // Device pixels to the logical pixels that layout and drawing use.
  float logical(int device) const { return static_cast<float>(device) * USER_DEFAULT_SCREEN_DPI / static_cast<float>(dpi_); }
  float x_of(LPARAM lparam) const { return logical(static_cast<short>(LOWORD(lparam))); }
  float y_of(LPARAM lparam) const { return logical(static_cast<short>(HIWORD(lparam))); }

  // The window at its logical size for its DPI, centred in the work area of its monitor.
  void place_centred() {
    const int width = scaled(settings_.width, dpi_), height = scaled(settings_.height, dpi_);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    int x = 0, y = 0;
    if (settings_.centered && ::GetMonitorInfoW(::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
      const RECT& area = monitor.rcWork;
      x = area.left + (area.right - area.left - width) / 2;
      y = area.top + (area.bottom - area.top - height) / 2;
    }
    ::SetWindowPos(hwnd_, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void set_icons() {
    HICON big = icon_for(dpi_, false), small = icon_for(dpi_, true);
    if (big != nullptr) ::SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    if (small != nullptr) ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    if (big_icon_ != nullptr) ::DestroyIcon(big_icon_);
    if (small_icon_ != nullptr) ::DestroyIcon(small_icon_);
    big_icon_ = big;
    small_icon_ = small;
  }

  std::expected<void, ShellError> make_target() {
    auto shared = win32::graphics();
    if (!shared) return failure(ShellError::What::Graphics, shared.error());
    RECT client{};
    ::GetClientRect(hwnd_, &client);
    const auto properties = D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(),
                                                         static_cast<float>(dpi_), static_cast<float>(dpi_));
    const auto window = D2D1::HwndRenderTargetProperties(
        hwnd_, D2D1::SizeU(static_cast<UINT32>(client.right), static_cast<UINT32>(client.bottom)));
    if (HRESULT hr = (*shared)->d2d->CreateHwndRenderTarget(properties, window, target_.put()); FAILED(hr)) {
      return failure(ShellError::What::Graphics, hresult_detail("a Direct2D target for the window", hr));
    }
    return {};
  }

  const Settings& settings_;
  WindowCore* core_ = nullptr;
  HWND hwnd_ = nullptr;
  UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
  HICON big_icon_ = nullptr, small_icon_ = nullptr;
  win32::Com<ID2D1HwndRenderTarget> target_;
  std::unique_ptr<win32::Taskbar> taskbar_;
  std::function<void(std::any)> post_;
  std::unique_ptr<win32::AccessibleWindow> accessible_;
  std::optional<SystemColors> contrast_;  // while high contrast is on
  bool tracking_leave_ = false;
};

}  // namespace

std::expected<void, ShellError> run_program(const Settings& settings, const ProgramFactory& make_program) {
  // The runtime's wake-up posts to the window once there is one; until then it is remembered.
  std::atomic<HWND> target{nullptr};
  std::atomic<bool> woken{false};
  Runtime runtime([&target, &woken] {
    woken = true;
    if (HWND hwnd = target.load()) ::PostMessageW(hwnd, wake_message, 0, 0);
  });
  const std::unique_ptr<Program> program = make_program(runtime);

  std::expected<void, ShellError> result;
  {
    Window window(settings, [&runtime](std::any message) { runtime.post(std::move(message)); });
    WindowCore core(settings, *program, runtime, window);
    window.attach(&core);
    result = window.open(program->title());
    if (result) {
      target = window.handle();
      if (woken) core.messages_queued();
      result = core.run();
    }
    target = nullptr;
    // Workers are stopped before the window goes; one that does not end promptly is abandoned.
    runtime.shutdown();
    window.attach(nullptr);
  }
  return result;
}

}  // namespace kp::shell::detail

namespace kp::shell {

// The Windows window reads nothing from the environment.
void prepare_process() {}

}  // namespace kp::shell
