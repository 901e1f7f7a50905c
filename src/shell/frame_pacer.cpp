/*
 * Answers from two flags and the last frame's time whether to draw and how long to wait; with work
 * pending, a zero wait means a due frame.
 */
#include "shell/frame_pacer.hpp"

#include <algorithm>

namespace kp::shell {

std::optional<FramePacer::Clock::duration> FramePacer::wait_limit(Clock::time_point now) const {
  if (!messages_ && !dirty_) return std::nullopt;
  if (!last_frame_) return Clock::duration::zero();
  return std::max(*last_frame_ + interval_ - now, Clock::duration::zero());
}

bool FramePacer::frame_due(Clock::time_point now) const {
  if (!messages_ && !dirty_) return false;
  return !last_frame_ || now - *last_frame_ >= interval_;
}

}  // namespace kp::shell
