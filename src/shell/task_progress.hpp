// The progress of the window's work as the system shows it outside the window (on Windows the
// taskbar button): nothing, a share done, or a failure. An application that offers
// `task_progress()` has it forwarded after every batch; one that does not shows nothing.
#pragma once

namespace kp::shell {

struct TaskProgress {
  enum class State { NoProgress, Normal, Error };
  State state = State::NoProgress;
  float done = 0;  // 0 to 1, shown with Normal and Error
  bool operator==(const TaskProgress&) const = default;
};

}  // namespace kp::shell
