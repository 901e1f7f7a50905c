// The window and its event loop on Win32 itself: a borderless window of the program's own
// class, Direct2D for the pixels (direct2d_win32.hpp), per-monitor DPI scaling. The runtime's
// queue wakes the loop with a posted message; the loop waits in MsgWaitForMultipleObjectsEx,
// so it never spins. Keyboard focus, dragging by the background and the taskbar button's
// progress work as in the Linux window (input.hpp, taskbar_win32.hpp).
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/log.hpp"
#include "platform/win32_support.hpp"
#include "shell/direct2d_win32.hpp"
#include "shell/frame_pacer.hpp"
#include "shell/input.hpp"
#include "shell/layout.hpp"
#include "shell/paint.hpp"
#include "shell/run.hpp"
#include "shell/taskbar_win32.hpp"
#include "shell/high_contrast.hpp"
#include "shell/win32/accessible_win32.hpp"
#include "shell/win32/high_contrast_win32.hpp"

namespace kp::shell::detail {

namespace {

constexpr auto frame_interval = std::chrono::milliseconds(16);  // at most one frame per 16 ms: 60 Hz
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
    if (HMODULE user32 = ::GetModuleHandleW(L"user32.dll")) {
      f.for_window = reinterpret_cast<DpiFunctions::ForWindow>(
          reinterpret_cast<void*>(::GetProcAddress(user32, "GetDpiForWindow")));
      f.metrics = reinterpret_cast<DpiFunctions::MetricsForDpi>(
          reinterpret_cast<void*>(::GetProcAddress(user32, "GetSystemMetricsForDpi")));
    }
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
    default: return Key::Other;
  }
}

class Window {
 public:
  Window(const Settings& settings, Program& program, Runtime& runtime)
      : settings_(settings), program_(program), runtime_(runtime), title_(program.title()) {}
  ~Window() {
    taskbar_.reset();  // lets go of the taskbar while the window still exists
    accessible_.reset();  // and of screen readers
    if (big_icon_ != nullptr) ::DestroyIcon(big_icon_);
    if (small_icon_ != nullptr) ::DestroyIcon(small_icon_);
    if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND handle() const { return hwnd_; }

  std::expected<void, ShellError> open() {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = &Window::procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(arrow_cursor));
    type.lpszClassName = class_name;
    if (::RegisterClassExW(&type) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return failure(ShellError::What::Window, platform::win32::last_error().text());
    }
    const std::wstring title = platform::win32::widen(title_).value_or(L"");
    // Borderless and fixed in size; minimisable from the taskbar.
    const DWORD style = WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU;
    hwnd_ = ::CreateWindowExW(WS_EX_APPWINDOW, class_name, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                              settings_.width, settings_.height, nullptr, nullptr, type.hInstance, this);
    if (hwnd_ == nullptr) return failure(ShellError::What::Window, platform::win32::last_error().text());
    dpi_ = dpi_of(hwnd_);
    follow_contrast();
    place_centred();
    set_icons();
    // Before the window shows: the taskbar announces the window's button once it is shown.
    taskbar_ = std::make_unique<win32::Taskbar>(hwnd_);
    // Screen readers: actions come back as the button's message, as a click posts it.
    accessible_ = std::make_unique<win32::AccessibleWindow>(
        hwnd_, [this](std::any message) { runtime_.post(std::move(message)); });
    return make_target();
  }

  std::expected<void, ShellError> run() {
    program_.preview();
    relayout();
    if (auto drawn = draw(); !drawn) return drawn;
    ::ShowWindow(hwnd_, SW_SHOWNORMAL);
    ::UpdateWindow(hwnd_);
    program_.start();
    relayout();

    for (;;) {
      const auto limit = pacer_.wait_limit(FramePacer::Clock::now());
      DWORD timeout = INFINITE;
      if (limit) {
        timeout = limit->count() <= 0
                      ? 0
                      : static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(*limit).count());
      }
      // Input already queued counts too, not only what arrived since the last look.
      ::MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      MSG message;
      while (!quit_ && ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
          quit_ = true;
          break;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
      if (quit_) return {};
      if (!pacer_.frame_due(FramePacer::Clock::now())) continue;

      if (pacer_.take_messages() && program_.run_batch()) {
        if (program_.title() != title_) {
          title_ = program_.title();
          ::SetWindowTextW(hwnd_, platform::win32::widen(title_).value_or(L"").c_str());
        }
        relayout();
      }
      if (pacer_.dirty()) {
        if (auto drawn = draw(); !drawn) return drawn;
      }
    }
  }

  // The runtime's wake-up, before the window exists or after: counted when the loop starts.
  void messages_queued() { pacer_.messages_queued(); }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(hwnd, message, wparam, lparam);
    return self->handle(hwnd, message, wparam, lparam);
  }

  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (taskbar_) taskbar_->handle_message(message);
    switch (message) {
      case wake_message:
        pacer_.messages_queued();
        return 0;
      case WM_CLOSE:
        if (settings_.exit_on_close) quit_ = true;
        return 0;
      case WM_PAINT: {
        PAINTSTRUCT paint_info;
        ::BeginPaint(hwnd, &paint_info);
        ::EndPaint(hwnd, &paint_info);
        pacer_.invalidate();  // drawn at the next frame, by the loop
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
        return 0;
      case WM_MOVE:
        publish_accessibility();  // the bounds on the screen
        return 0;
      case WM_SETTINGCHANGE:
      case WM_SYSCOLORCHANGE:
      case WM_THEMECHANGED:
        follow_contrast();
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
      case WM_SIZE:
        if (target_) target_->Resize(D2D1::SizeU(LOWORD(lparam), HIWORD(lparam)));
        relayout();
        return 0;
      case WM_DPICHANGED: {
        dpi_ = HIWORD(wparam);
        const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
        if (target_) target_->SetDpi(static_cast<float>(dpi_), static_cast<float>(dpi_));
        set_icons();
        ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        relayout();
        return 0;
      }
      case WM_MOUSEMOVE: {
        if (drag_.active()) {
          follow_drag();
          return 0;
        }
        if (!tracking_leave_) {
          TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, hwnd, 0};
          tracking_leave_ = ::TrackMouseEvent(&track) != FALSE;
        }
        move_to(lparam);
        return 0;
      }
      case WM_KEYDOWN: {
        const bool repeat = (lparam & (LPARAM{1} << 30)) != 0;
        const Focus::Outcome outcome =
            focus_.key_down(program_.view(), key_of(wparam), ::GetKeyState(VK_SHIFT) < 0, repeat);
        if (outcome.message) runtime_.post(std::move(*outcome.message));
        if (outcome.redraw) {
          pointer_.focused = focus_.path();
          publish_accessibility();
          pacer_.invalidate();
        }
        return 0;
      }
      case WM_MOUSELEAVE:
        tracking_leave_ = false;
        pointer_.cursor.reset();
        pacer_.invalidate();
        return 0;
      case WM_LBUTTONDOWN:
        move_to(lparam);
        ::SetCapture(hwnd);
        if (auto hit = hit_at(*pointer_.cursor)) {
          pointer_.pressed = hit->path;
        } else if (drags_window_at(program_.view(), layout_, pointer_.cursor->first, pointer_.cursor->second)) {
          begin_drag();
        }
        pacer_.invalidate();
        return 0;
      case WM_LBUTTONUP:
        if (drag_.active()) {
          follow_drag();
          drag_.end();
          ::ReleaseCapture();
          return 0;
        }
        move_to(lparam);
        if (auto hit = hit_at(*pointer_.cursor); hit && pointer_.pressed == hit->path && hit->button->on_press.has_value()) {
          runtime_.post(hit->button->on_press);
        }
        pointer_.pressed.reset();
        // Only now: letting the capture go sends WM_CAPTURECHANGED, which cancels a press.
        ::ReleaseCapture();
        pacer_.invalidate();
        return 0;
      case WM_CAPTURECHANGED:
        drag_.end();
        pointer_.pressed.reset();
        pacer_.invalidate();
        return 0;
      default:
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }
  }

  // Device pixels to the logical pixels that layout and drawing use.
  float logical(int device) const { return static_cast<float>(device) * USER_DEFAULT_SCREEN_DPI / static_cast<float>(dpi_); }

  void move_to(LPARAM lparam) {
    const int x = static_cast<short>(LOWORD(lparam)), y = static_cast<short>(HIWORD(lparam));
    const std::optional<ButtonHit> before = pointer_.cursor ? hit_at(*pointer_.cursor) : std::nullopt;
    pointer_.cursor = std::make_pair(logical(x), logical(y));
    const std::optional<ButtonHit> after = hit_at(*pointer_.cursor);
    const bool changed = before.has_value() != after.has_value() || (before && after && before->path != after->path);
    if (changed || pointer_.pressed) pacer_.invalidate();
  }

  // The window follows the pointer by hand, in screen pixels, rather than through the system's
  // move loop, which is modal: the shell's own loop, and with it the progress, would stop for
  // as long as the window is held.
  void begin_drag() {
    RECT window{};
    POINT pointer{};
    ::GetWindowRect(hwnd_, &window);
    ::GetCursorPos(&pointer);
    drag_.begin({window.left, window.top}, {pointer.x, pointer.y});
  }

  void follow_drag() {
    POINT pointer{};
    ::GetCursorPos(&pointer);
    if (auto to = drag_.moved_to({pointer.x, pointer.y})) {
      ::SetWindowPos(hwnd_, nullptr, to->first, to->second, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }

  std::optional<ButtonHit> hit_at(std::pair<float, float> point) const {
    return button_at(program_.view(), layout_, point.first, point.second);
  }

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

  void relayout() {
    RECT client{};
    if (hwnd_ != nullptr) ::GetClientRect(hwnd_, &client);
    const Size size{logical(client.right), logical(client.bottom)};
    layout_ = layout(program_.view(), size.width > 0 ? size : Size{static_cast<float>(settings_.width),
                                                                   static_cast<float>(settings_.height)},
                     settings_.default_text_size);
    focus_.follow(program_.view());
    pointer_.focused = focus_.path();
    if (taskbar_) taskbar_->show(program_.task_progress());
    publish_accessibility();
    pacer_.invalidate();
  }

  // High contrast on: the system's colours over the application's shapes; off: the application's theme.
  void follow_contrast() {
    const std::optional<SystemColors> colors = win32::system_high_contrast();
    if (colors == (high_contrast_ ? std::optional(high_contrast_->colors()) : std::nullopt)) return;
    if (colors) {
      high_contrast_.emplace(program_.theme(), *colors);
    } else {
      high_contrast_.reset();
    }
    pacer_.invalidate();
  }

  const Theme& theme() const { return high_contrast_ ? *high_contrast_ : program_.theme(); }

  // The accessibility tree of what the window now shows, handed to the window's IAccessible
  // (with its WinEvents) when it says something new.
  void publish_accessibility() {
    if (!accessible_ || hwnd_ == nullptr) return;
    POINT origin{0, 0};
    ::ClientToScreen(hwnd_, &origin);
    const float scale = static_cast<float>(dpi_) / USER_DEFAULT_SCREEN_DPI;
    auto tree = accessibility_tree(title_, program_.view(), layout_, focus_.path(), {origin.x, origin.y, scale});
    if (auto update = accessibility_.next(std::move(tree))) accessible_->update(*update);
  }

  std::expected<void, ShellError> draw() {
    if (!target_) {
      if (auto made = make_target(); !made) return made;
    }
    target_->BeginDraw();
    {
      win32::Direct2DCanvas canvas(target_.get());
      paint(canvas, program_.view(), layout_, theme(), pointer_, settings_.default_text_size);
    }
    const HRESULT hr = target_->EndDraw();
    if (hr == static_cast<HRESULT>(D2DERR_RECREATE_TARGET)) {
      target_.reset();  // the device was lost: a new target draws the next frame
      pacer_.invalidate();
      return {};
    }
    if (FAILED(hr)) return failure(ShellError::What::Graphics, hresult_detail("drawing the window", hr));
    pacer_.frame_drawn(FramePacer::Clock::now());
    return {};
  }

  const Settings& settings_;
  Program& program_;
  Runtime& runtime_;
  std::string title_;
  HWND hwnd_ = nullptr;
  UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
  HICON big_icon_ = nullptr, small_icon_ = nullptr;
  win32::Com<ID2D1HwndRenderTarget> target_;
  LayoutNode layout_;
  Pointer pointer_;
  Focus focus_;
  WindowDrag drag_;
  std::unique_ptr<win32::Taskbar> taskbar_;
  AccessibilityTracker accessibility_;
  std::unique_ptr<win32::AccessibleWindow> accessible_;
  std::optional<HighContrastTheme> high_contrast_;
  FramePacer pacer_{frame_interval};
  bool tracking_leave_ = false;
  bool quit_ = false;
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
    Window window(settings, *program, runtime);
    result = window.open();
    if (result) {
      target = window.handle();
      if (woken) window.messages_queued();
      result = window.run();
    }
    target = nullptr;
    // Workers are stopped before the window goes; one that does not end promptly is abandoned.
    runtime.shutdown();
  }
  return result;
}

}  // namespace kp::shell::detail
