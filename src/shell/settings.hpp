// The window settings and the shell's own failures.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kp::shell {

// 8-bit RGBA rows, top to bottom; pixels.size() must be width * height * 4.
struct RgbaImage {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels{};
};

struct Settings {
  int width = 700, height = 450;  // inner size in logical pixels
  bool resizable = false, decorations = false, centered = true;
  bool drop_files = true, exit_on_close = true;
  float default_text_size = 16;
  bool antialiasing = true;
  std::optional<RgbaImage> icon{};
};

struct ShellError {
  enum class What { Executor, Window, Graphics } what;
  std::string detail{};
};

// The diagnostic form, naming which of the three could not be created.
std::string describe(const ShellError& error);

}  // namespace kp::shell
