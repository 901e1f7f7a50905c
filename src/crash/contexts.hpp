// Per-thread contexts. The thread that creates them is the main thread and owns the main
// scope; any other thread gets, when it first records a breadcrumb or a report, a copy of the
// main scope as it is at that moment, and from then on its own breadcrumbs.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>

#include "crash/scope.hpp"

namespace kp::crash {

class Contexts {
 public:
  // `publish`: keep every scope's serialised form ready for the crash handler.
  Contexts(Scope main, bool publish);
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;

  void add_breadcrumb(Breadcrumb crumb);
  // A copy of the calling thread's scope, for a report.
  Scope snapshot();

 private:
  Scope& thread_scope();
  void publish(const Scope& scope, bool main) const;

  const std::uint64_t generation_;  // tells this set of contexts from an earlier one in the thread's storage
  const std::thread::id main_thread_;
  const bool publish_;
  std::mutex main_lock_;
  Scope main_;
};

}  // namespace kp::crash
