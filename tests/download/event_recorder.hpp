// Records what the pipeline tells the outside world: INFO/WARN/ERROR log events in order (through
// the crash-report seam, where every such event arrives) and the failures it reports itself.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/crash_hub.hpp"
#include "diagnostics/log.hpp"

namespace kp::test {

struct LoggedEvent {
  log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LoggedEvent&) const = default;
};

class EventRecorder : public diagnostics::CrashReporter {
 public:
  // Installs the log once per process (quietly) and registers a fresh recorder.
  static std::shared_ptr<EventRecorder> install() {
    log::set_line_sink_for_testing([](std::string_view) {});
    (void)log::install();  // the first install wins; later ones are refused, which is fine here
    auto recorder = std::make_shared<EventRecorder>();
    diagnostics::set_crash_reporter(recorder);
    return recorder;
  }

  void add_breadcrumb(diagnostics::Breadcrumb crumb) override {
    std::lock_guard lock(mutex_);
    events_.push_back({crumb.level, crumb.category, crumb.message});
  }
  void capture_log_error(diagnostics::LogErrorReport report) override {
    std::lock_guard lock(mutex_);
    events_.push_back({log::Level::Error, report.logger, report.message});
  }
  void capture_failure(diagnostics::FailureReport report) override {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(report));
  }

  std::vector<LoggedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.message);
    return out;
  }
  std::vector<diagnostics::FailureReport> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedEvent> events_;
  std::vector<diagnostics::FailureReport> failures_;
};

}  // namespace kp::test
