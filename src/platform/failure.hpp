// A concrete failure of a file, process, system or library operation, and the category of
// Windows error codes. Standard library only: the platform layer speaks in these, so this
// header sits beneath it; what a failure means to the user is error.hpp's business.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace kp {

// Error codes of the Windows API (GetLastError and WSA codes). Defined on every platform so
// that classification is one table everywhere; the message text comes from the platform layer.
const std::error_category& windows_category();

// A concrete failure of a file, process, system or library operation. It carries the
// operating system's code with its category, so it can be classified, and the display
// text that reports and logs show.
class Failure {
 public:
  // From an OS error: errno values use std::system_category(), Windows codes windows_category().
  explicit Failure(std::error_code code);
  // A failure made by our own code with a text of its own and a category that says what it is.
  Failure(std::string text, std::errc category);
  // An OS or library code that classifies as usual, with a text of our own that says more.
  Failure(std::error_code code, std::string text);

  static Failure from_errno(int err) { return Failure(std::error_code(err, std::system_category())); }
  static Failure from_windows(std::uint32_t code) {
    return Failure(std::error_code(static_cast<int>(code), windows_category()));
  }

  const std::error_code& code() const { return code_; }
  // The display text: the system's message and " (os error N)" for OS errors, else our own text.
  const std::string& text() const { return text_; }

 private:
  std::error_code code_;
  std::string text_;
};

}  // namespace kp
