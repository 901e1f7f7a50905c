// The native shell's Win32 window under Wine at 100, 150 and 200 %: each scale runs in a child
// process of its own (Wine reads the display's DPI, LogPixels, when a process starts), which
// opens the real window on the failure screen, checks its size and where the button is drawn,
// clicks the visible button and ends. KP_CANVAS_SCREENSHOTS=<folder> keeps a picture of each.
#include <gtest/gtest.h>

#include <wincodec.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/installer_theme.hpp"
#include "app/view.hpp"
#include "shell/win32/direct2d_win32.hpp"
#include "shell/layout.hpp"
#include "shell/run.hpp"

namespace kp::shell::win32 {
namespace {

// Starts this same executable once per scale and judges the window by the child's exit code, where
// 0 is the pass and this value the failure. The parent writes the DPI to the registry, starts the
// child and waits for it. In the child, the shell's loop holds the main thread while a checker
// thread measures the window, samples a pixel, posts a click and finally closes the window, which
// lets the loop end. The two threads share the press counter and the verdict, both atomic.
constexpr int child_failed = 2;

// A program on the failure screen whose one press is counted.
class FailureScreen final : public detail::Program {
 public:
  explicit FailureScreen(Runtime& runtime) : runtime_(runtime) {}
  void preview() override {}
  void start() override {}
  // A batch counts as one press however many messages it holds, and an empty batch counts as none.
  bool run_batch() override {
    const bool any = !runtime_.take_batch().empty();
    if (any) presses.fetch_add(1);
    return any;
  }
  const std::string& title() const override { return title_; }
  const Element& view() const override { return view_; }
  const Theme& theme() const override { return theme_; }
  TaskProgress task_progress() const override { return {}; }

  // Static because run_program creates the program through a factory, which leaves the checker
  // thread no pointer to the object. Each child is a new process, so the count starts at zero.
  static inline std::atomic<int> presses{0};

 private:
  Runtime& runtime_;
  std::string title_ = "Kestrelpix Downloader";
  // The checker lays out this same view to find the button, so the two expressions must stay
  // alike.
  Element view_ = view_phase(Failed{InstallerError::Network}, std::nullopt);
  InstallerTheme theme_;
};

// FindWindowW searches the top-level windows of every process, so only one child may be open at a
// time. Returns null when the attempts run out.
HWND find_window() {
  for (int attempt = 0; attempt < 600; ++attempt) {  // 30 s: a loaded machine starts slowly
    if (HWND hwnd = ::FindWindowW(L"KestrelpixShellWindow", nullptr); hwnd != nullptr && ::IsWindowVisible(hwnd)) {
      return hwnd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// Turns the COLORREF order, with red in the lowest byte, into 0xRRGGBB. A failed GetPixel has all
// bits set and comes out as white, which is_button_blue rejects.
std::uint32_t pixel(HDC dc, int x, int y) {
  const COLORREF c = ::GetPixel(dc, x, y);
  return static_cast<std::uint32_t>(GetRValue(c)) << 16 | static_cast<std::uint32_t>(GetGValue(c)) << 8 | GetBValue(c);
}
bool is_button_blue(std::uint32_t rgb) {
  const int r = static_cast<int>(rgb >> 16 & 0xFF), g = static_cast<int>(rgb >> 8 & 0xFF), b = static_cast<int>(rgb & 0xFF);
  return std::abs(r - 34) <= 4 && std::abs(g - 121) <= 4 && std::abs(b - 206) <= 4;
}

// Does nothing unless the variable names a folder. A failure here has no effect on the verdict.
void save_screenshot(HWND hwnd, int width, int height, UINT dpi) {
  const char* folder = std::getenv("KP_CANVAS_SCREENSHOTS");
  if (folder == nullptr || *folder == '\0') return;
  HDC window_dc = ::GetDC(hwnd);
  HDC memory = ::CreateCompatibleDC(window_dc);
  HBITMAP bitmap = ::CreateCompatibleBitmap(window_dc, width, height);
  HGDIOBJ previous = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, width, height, window_dc, 0, 0, SRCCOPY);
  ::SelectObject(memory, previous);  // a bitmap still selected into a DC cannot be read
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Com<IWICImagingFactory> wic;
  Com<IWICBitmap> picture;
  Com<IWICStream> stream;
  Com<IWICBitmapEncoder> encoder;
  Com<IWICBitmapFrameEncode> frame;
  const std::string path = std::string(folder) + "\\window-" + std::to_string(dpi) + ".png";
  const std::wstring wide(path.begin(), path.end());
  // Each step needs the object made by an earlier one, so the chain stops at the first failure and
  // no picture is completed.
  if (SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(wic.put()))) &&
      SUCCEEDED(wic->CreateBitmapFromHBITMAP(bitmap, nullptr, WICBitmapIgnoreAlpha, picture.put())) &&
      SUCCEEDED(wic->CreateStream(stream.put())) && SUCCEEDED(stream->InitializeFromFilename(wide.c_str(), GENERIC_WRITE)) &&
      SUCCEEDED(wic->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put())) &&
      SUCCEEDED(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)) &&
      SUCCEEDED(encoder->CreateNewFrame(frame.put(), nullptr)) && SUCCEEDED(frame->Initialize(nullptr))) {
    frame->WriteSource(picture.get(), nullptr);
    // The frame has to be committed before the encoder, which then finishes the file.
    frame->Commit();
    encoder->Commit();
  }
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(hwnd, window_dc);
}

// The child: the real window, checked from a second thread while the shell's loop runs.
int run_child(UINT expected_dpi) {
  using Awareness = BOOL(WINAPI*)(HANDLE);
  // Must run before the process makes a window, because the awareness is fixed by then. The
  // function is looked up at run time, and a user32 without it skips the call.
  if (auto set = reinterpret_cast<Awareness>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")))) {
    set(reinterpret_cast<HANDLE>(-4));  // per-monitor v2, as the program's manifest declares
  }
  // Starts as failed, so a checker that returns early leaves a failure behind.
  std::atomic<int> verdict{child_failed};
  std::thread checker([&] {
    HWND hwnd = find_window();
    if (hwnd == nullptr) {
      std::fprintf(stderr, "no window\n");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the first frame
    RECT client{};
    ::GetClientRect(hwnd, &client);
    // The design size is 700 by 450 at 96 DPI; 144 DPI gives 1050 by 675, and 192 gives 1400 by
    // 900.
    const int want_w = ::MulDiv(700, static_cast<int>(expected_dpi), 96);
    const int want_h = ::MulDiv(450, static_cast<int>(expected_dpi), 96);
    std::fprintf(stderr, "client %ldx%ld, expected %dx%d\n", client.right, client.bottom, want_w, want_h);
    save_screenshot(hwnd, client.right, client.bottom, expected_dpi);

    // The button where the shared layout puts it, scaled.
    const LayoutNode tree = layout(view_phase(Failed{InstallerError::Network}, std::nullopt), Size{700, 450}, 16);
    // The indexes follow the tree view_phase builds for the failure screen; if its structure
    // changes, this path must change too.
    const Rect button = tree.children.at(0).children.at(1).children.at(1).children.at(1).bounds;
    const float scale = static_cast<float>(expected_dpi) / 96;
    // A point 4 units inside the left edge at half height, scaled to device pixels: at 144 DPI the
    // 4 units become 6 pixels.
    const int bx = static_cast<int>((button.x + 4) * scale), by = static_cast<int>((button.y + button.height / 2) * scale);
    HDC dc = ::GetDC(hwnd);
    // Sampled before the mouse messages are posted, so hover or pressed colours play no part.
    const bool drawn = is_button_blue(pixel(dc, bx, by));
    ::ReleaseDC(hwnd, dc);
    std::fprintf(stderr, "button face at %d,%d: %s\n", bx, by, drawn ? "drawn" : "missing");

    // A click on the visible button, in device pixels.
    const LPARAM at = MAKELPARAM(bx + 2, by);
    ::PostMessageW(hwnd, WM_MOUSEMOVE, 0, at);
    ::PostMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
    ::PostMessageW(hwnd, WM_LBUTTONUP, 0, at);
    // The posted messages are handled later on the shell's thread, so this waits up to 2 s and
    // stops at the first press.
    for (int i = 0; i < 100 && FailureScreen::presses.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::fprintf(stderr, "presses %d\n", FailureScreen::presses.load());
    const bool sized = client.right == want_w && client.bottom == want_h;
    // Exactly one press passes. The close request follows whatever the verdict, because
    // run_program would otherwise not return.
    verdict = sized && drawn && FailureScreen::presses.load() == 1 ? 0 : child_failed;
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  const auto ran = detail::run_program(Settings{}, [](Runtime& runtime) -> std::unique_ptr<detail::Program> {
    return std::make_unique<FailureScreen>(runtime);
  });
  // The thread uses locals of this function by reference, so it must end before they do. If the
  // shell fails without opening a window, this waits until find_window gives up.
  checker.join();
  if (!ran) {
    std::fprintf(stderr, "the shell failed: %s\n", ran.error().detail.c_str());
    return child_failed;
  }
  return verdict.load();
}

DWORD run_at(UINT dpi) {
  HKEY desktop = nullptr;
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
  EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &desktop, nullptr),
            ERROR_SUCCESS);
  const DWORD value = dpi;
  ::RegSetValueExW(desktop, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  ::RegCloseKey(desktop);

  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The quotes keep a path with spaces in one argument, so main finds the flag in argv[1] and the
  // DPI in argv[2].
  std::wstring command = L"\"" + std::wstring(self) + L"\" --window-child " + std::to_wstring(dpi);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write to the command line, hence the mutable buffer.
  if (!::CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    ADD_FAILURE() << "the child did not start: " << ::GetLastError();
    return child_failed;
  }
  const DWORD waited = ::WaitForSingleObject(process.hProcess, 120'000);
  // Stays a failure if the child outlasts the two minutes and is terminated.
  DWORD code = child_failed;
  if (waited == WAIT_OBJECT_0) ::GetExitCodeProcess(process.hProcess, &code);
  else ::TerminateProcess(process.hProcess, child_failed);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return code;
}

class WindowAtDpi : public ::testing::TestWithParam<UINT> {};

TEST_P(WindowAtDpi, IsScaledDrawnWholeAndPressedWhereTheButtonShows) { EXPECT_EQ(run_at(GetParam()), 0u); }

// 96, 144 and 192 DPI are 100, 150 and 200 %. The suffix uses letters and digits only, as
// GoogleTest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Scales, WindowAtDpi, ::testing::Values(96u, 144u, 192u),
                         [](const auto& info) { return "dpi" + std::to_string(info.param); });

}  // namespace
}  // namespace kp::shell::win32

int main(int argc, char** argv) {
  // Checked before GoogleTest starts, so a child runs no tests and starts no children; its return
  // value is the exit code run_at reads.
  if (argc == 3 && std::strcmp(argv[1], "--window-child") == 0) {
    return kp::shell::win32::run_child(static_cast<UINT>(std::atoi(argv[2])));
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // TerminateProcess skips the C runtime's own flushing, so buffered test output would be lost
  // without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(result));  // as canvas_test.cpp says
  return result;
}
