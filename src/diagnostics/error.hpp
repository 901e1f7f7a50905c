// Failure kinds shown to the user and the conversions of a concrete failure (failure.hpp)
// into one: classification, and reporting with the call site.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "platform/failure.hpp"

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
