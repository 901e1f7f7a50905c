#include "platform/failure.hpp"

#include <string>

#include "platform/platform.hpp"

namespace kp {
namespace {

class WindowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
#ifdef _WIN32
    return platform::system_message(code);
#else
    return "Windows error " + std::to_string(code);
#endif
  }
  // The portable conditions of the common codes, so that callers can compare a Windows failure
  // with std::errc (an existing directory is std::errc::file_exists on both systems).
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case 80:   // ERROR_FILE_EXISTS
      case 183:  // ERROR_ALREADY_EXISTS
        return std::errc::file_exists;
      case 5:      // ERROR_ACCESS_DENIED
      case 10013:  // WSAEACCES
        return std::errc::permission_denied;
      case 2:  // ERROR_FILE_NOT_FOUND
      case 3:  // ERROR_PATH_NOT_FOUND
        return std::errc::no_such_file_or_directory;
      case 8:   // ERROR_NOT_ENOUGH_MEMORY
      case 14:  // ERROR_OUTOFMEMORY
        return std::errc::not_enough_memory;
      case 1223:  // ERROR_CANCELLED: the user declined, e.g. the administrator prompt
        return std::errc::operation_canceled;
      case 39:   // ERROR_HANDLE_DISK_FULL
      case 112:  // ERROR_DISK_FULL
        return std::errc::no_space_on_device;
      default:
        return {code, *this};
    }
  }
};

std::string display_text(const std::error_code& code) {
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

}  // namespace

const std::error_category& windows_category() {
  static const WindowsCategory category;
  return category;
}

Failure::Failure(std::error_code code) : code_(code), text_(display_text(code)) {}

Failure::Failure(std::string text, std::errc category)
    : code_(std::make_error_code(category)), text_(std::move(text)) {}

Failure::Failure(std::error_code code, std::string text) : code_(code), text_(std::move(text)) {}

}  // namespace kp
