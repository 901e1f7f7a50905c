// A crash-report client that records what it is handed (breadcrumbs, log errors, failures), for
// tests of what reaches the crash-report seam.
#pragma once

#include <mutex>
#include <vector>

#include "diagnostics/crash_hub.hpp"

namespace kp::test {

class RecordingReporter : public diagnostics::CrashReporter {
 public:
  void add_breadcrumb(diagnostics::Breadcrumb crumb) override {
    std::lock_guard lock(mutex);
    breadcrumbs.push_back(std::move(crumb));
  }
  void capture_log_error(diagnostics::LogErrorReport report) override {
    std::lock_guard lock(mutex);
    errors.push_back(std::move(report));
  }
  void capture_failure(diagnostics::FailureReport report) override {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(report));
  }
  std::mutex mutex;
  std::vector<diagnostics::Breadcrumb> breadcrumbs;
  std::vector<diagnostics::LogErrorReport> errors;
  std::vector<diagnostics::FailureReport> failures;
};

}  // namespace kp::test
