// Failure kinds shown to the user, the concrete failures that produce them, and the
// conversions between the two.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

namespace kp {

// The kind of a failure: all the application learns of it.
enum class InstallerError : std::uint8_t {
  Storage,
  Network,
  Permission,
  Serialization,
  KestrelpixRunning,
  Others,
};

// The kind's name exactly as written in the code, for diagnostic printing.
std::string_view to_string(InstallerError kind);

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

// Access denied → Permission, out of memory → Storage, everything else (a full disk included)
// → Others. No side effect.
InstallerError classify_io_error(const Failure& failure);

// Sends one crash report for the failure, tagged with the caller's file, line and column, and
// returns classify_io_error of it. Writes nothing to the log.
InstallerError report_io_failure(const Failure& failure,
                                 std::source_location where = std::source_location::current());

// Logs the text at ERROR on "kestrelpix_installer::error" and returns Others.
InstallerError fail_with_message(std::string_view text);

}  // namespace kp
