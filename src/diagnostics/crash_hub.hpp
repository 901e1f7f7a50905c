// The seam between the program and the crash-report client. Until a client is registered
// here, every call records and sends nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "diagnostics/log.hpp"

namespace kp::diagnostics {

struct Breadcrumb {
  std::string type;      // "log" for breadcrumbs made from log events
  std::string category;  // the event's target
  log::Level level;
  std::string message;
  std::chrono::system_clock::time_point timestamp;
};

// An ERROR log event turned into a report: one exception entry.
struct LogErrorReport {
  std::string logger;   // the event's target
  std::string message;  // the exception's value
  std::string module;   // the event's module path
};

// A failure reported with the location of the call site that handed it over.
struct FailureReport {
  std::string message;
  std::string filename;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// What the crash-report client offers the rest of the program. Calls come from any thread;
// each works on the calling thread's own context and never blocks on the network.
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  virtual void add_breadcrumb(Breadcrumb crumb) = 0;
  virtual void capture_log_error(LogErrorReport report) = 0;
  virtual void capture_failure(FailureReport report) = 0;
};

// Registers the active client (nullptr: none). Thread-safe.
void set_crash_reporter(std::shared_ptr<CrashReporter> reporter);
std::shared_ptr<CrashReporter> crash_reporter();

}  // namespace kp::diagnostics
