/*
 * Checks when the frame pacer lets the loop draw and how long the loop may sleep until then. Each
 * test passes in its own time points instead of reading a clock, so nothing sleeps and the results
 * are exact. The usual round is to queue messages or invalidate, ask whether a frame is due, take
 * the messages and report the frame as drawn.
 */
#include "shell/frame_pacer.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kp::shell {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

const Clock::time_point start = Clock::time_point{} + 1h;

TEST(FramePacer, TheFirstFrameIsDueAtOnceAndAnIdleLoopWaitsWithoutLimit) {
  FramePacer pacer(16ms);
  EXPECT_TRUE(pacer.frame_due(start));
  EXPECT_EQ(pacer.wait_limit(start), Clock::duration::zero());
  pacer.frame_drawn(start);
  EXPECT_FALSE(pacer.frame_due(start + 1s));
  // No value means sleeping until something happens, whereas zero means not sleeping at all.
  EXPECT_EQ(pacer.wait_limit(start + 1s), std::nullopt);
  EXPECT_FALSE(pacer.take_messages());
}

TEST(FramePacer, MessagesArrivingBetweenTwoFramesAreTakenOnceAtTheNextFrame) {
  FramePacer pacer(16ms);
  pacer.frame_drawn(start);
  // A stream of wake-ups inside one frame: none of them starts a batch early.
  for (const auto at : {1ms, 5ms, 15ms}) {
    pacer.messages_queued();
    EXPECT_FALSE(pacer.frame_due(start + at)) << at.count();
    // The limit is what remains of the 16 ms interval: 11 ms for a wake-up at 5 ms.
    EXPECT_EQ(pacer.wait_limit(start + at), 16ms - at) << at.count();
  }
  EXPECT_TRUE(pacer.frame_due(start + 16ms));
  EXPECT_TRUE(pacer.take_messages());
  EXPECT_FALSE(pacer.take_messages()) << "one batch per frame";
  pacer.frame_drawn(start + 16ms);
  EXPECT_FALSE(pacer.frame_due(start + 40ms));
}

TEST(FramePacer, AMessageAfterAQuietSpellIsTakenWithoutDelay) {
  FramePacer pacer(16ms);
  pacer.frame_drawn(start);
  pacer.messages_queued();
  EXPECT_TRUE(pacer.frame_due(start + 2s));
  EXPECT_EQ(pacer.wait_limit(start + 2s), Clock::duration::zero());
}

TEST(FramePacer, APictureChangeIsDrawnAtTheNextFrameWithoutTakingMessages) {
  FramePacer pacer(16ms);
  pacer.frame_drawn(start);
  pacer.invalidate();
  EXPECT_TRUE(pacer.dirty());
  EXPECT_FALSE(pacer.frame_due(start + 10ms));
  EXPECT_TRUE(pacer.frame_due(start + 16ms));
  // Invalidating makes a frame due but must not pass for queued messages.
  EXPECT_FALSE(pacer.take_messages());
  pacer.frame_drawn(start + 16ms);
  EXPECT_FALSE(pacer.dirty());
}

}  // namespace
}  // namespace kp::shell
