#include "diagnostics/crash_hub.hpp"

#include <atomic>

namespace kp::diagnostics {
namespace {
// Read on every log event from any thread; an atomic shared_ptr keeps that lock-free for readers.
std::atomic<std::shared_ptr<CrashReporter>> g_reporter;
}  // namespace

void set_crash_reporter(std::shared_ptr<CrashReporter> reporter) { g_reporter.store(std::move(reporter)); }

std::shared_ptr<CrashReporter> crash_reporter() { return g_reporter.load(); }

}  // namespace kp::diagnostics
