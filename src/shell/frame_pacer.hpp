// When the event loop takes queued messages and redraws. Messages that arrive between two frames
// wait for the next frame and are handled together, so a fast stream of them (a download's
// progress) costs one batch, one layout and one redraw per frame, however many there are.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

namespace kp::shell {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FramePacer(Clock::duration interval) : interval_(interval) {}

  // A message was queued (the runtime's wake-up arrived).
  void messages_queued() { messages_ = true; }
  // The picture changed (pointer, exposure, size): draw it again at the next frame.
  void invalidate() { dirty_ = true; }
  bool dirty() const { return dirty_; }

  // How long the loop may wait for its next event: nullopt when there is nothing to do until an
  // event comes, zero when a frame is due now.
  std::optional<Clock::duration> wait_limit(Clock::time_point now) const;
  // Something is waiting and a whole frame interval has passed since the last frame.
  bool frame_due(Clock::time_point now) const;
  // At a due frame: true (once) when messages are waiting to be taken as one batch.
  bool take_messages() { return std::exchange(messages_, false); }
  // The frame's picture is on screen.
  void frame_drawn(Clock::time_point now) {
    last_frame_ = now;
    dirty_ = false;
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_frame_;
  bool messages_ = false;
  bool dirty_ = true;  // nothing is on screen yet
};

}  // namespace kp::shell
