// The window settings and the shell's own failures.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kp::shell {

// 8-bit RGBA rows, top to bottom; pixels.size() must be width * height * 4.
struct RgbaImage {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels{};
};

// What both windows honour. Each is borderless and fixed in size, at `width` × `height` logical
// pixels times the display's scale.
struct Settings {
  int width = 700, height = 450;  // inner size in logical pixels
  bool centered = true;
  bool exit_on_close = true;
  float default_text_size = 16;
#if !defined(_WIN32)
  // The window's icon. Windows has none to hand in: the window loads the program's own icon
  // resource at the size each DPI asks for.
  std::optional<RgbaImage> icon{};
#endif
  // When the system ends the session (Windows: WM_ENDSESSION), on the GUI thread, after the
  // application's sources are stopped and before the window's handler returns, since the
  // system may end the process at any moment after that: the closing steps that must not be
  // lost (start-up's release of the crash-report guard); it may end the process. If it
  // returns, the loop ends as on a close.
  std::function<void()> session_ending{};
};

struct ShellError {
  enum class What { Executor, Window, Graphics } what;
  std::string detail{};
};

// The diagnostic form, naming which of the three could not be created.
std::string describe(const ShellError& error);

}  // namespace kp::shell
