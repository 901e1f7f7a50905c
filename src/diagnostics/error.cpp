/*
 * Reduces concrete failures to the few kinds the user sees, by two routes. report_io_failure()
 * hands the failure to the registered crash reporter, if there is one, and then classifies its
 * error code. fail_with_message() goes through the log instead and returns Others whatever the
 * text.
 */
#include "diagnostics/error.hpp"

#include <string>

#include "diagnostics/crash_hub.hpp"
#include "diagnostics/log.hpp"

namespace kp {

std::string_view to_string(InstallerError kind) {
  switch (kind) {
    case InstallerError::Storage: return "Storage";
    case InstallerError::Network: return "Network";
    case InstallerError::Permission: return "Permission";
    case InstallerError::Serialization: return "Serialization";
    case InstallerError::KestrelpixRunning: return "KestrelpixRunning";
    case InstallerError::Others: return "Others";
  }
  return "Others";
}

InstallerError classify_io_error(const Failure& failure) {
  const std::error_code& code = failure.code();
  // The category decides what a number means: 5 is access denied here, but as an errno value it is
  // EIO, which ends as Others below.
  if (code.category() == windows_category()) {
    switch (code.value()) {
      case 5:      // ERROR_ACCESS_DENIED
      case 10013:  // WSAEACCES
        return InstallerError::Permission;
      case 8:   // ERROR_NOT_ENOUGH_MEMORY
      case 14:  // ERROR_OUTOFMEMORY
        return InstallerError::Storage;
      default:  // a full disk (112, 39) included
        return InstallerError::Others;
    }
  }
  const std::error_condition condition = code.default_error_condition();
  if (condition == std::errc::permission_denied || condition == std::errc::operation_not_permitted) {
    return InstallerError::Permission;
  }
  if (condition == std::errc::not_enough_memory) return InstallerError::Storage;
  return InstallerError::Others;
}

InstallerError report_io_failure(const Failure& failure, std::source_location where) {
  // The local shared_ptr keeps the reporter alive even if another thread replaces it during the
  // call.
  if (auto reporter = diagnostics::crash_reporter()) {
    reporter->capture_failure(diagnostics::FailureReport{
        .message = failure.text(),
        .filename = where.file_name(),
        .line = where.line(),
        .column = where.column(),
    });
  }
  return classify_io_error(failure);
}

InstallerError fail_with_message(std::string_view text) {
  // Once the log is installed, its bridge turns this ERROR event into a crash report, so also
  // calling report_io_failure() for the same failure would report it twice.
  log::error(log::target_error, text);
  return InstallerError::Others;
}

}  // namespace kp
