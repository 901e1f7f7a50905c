// Waiting until a deadline or until a stop is requested, for every wait that a stop request
// must end (the HTTP backends' waits, the pause between retries, a finished download stream).
//
// These waits look at the stop token in short steps instead of registering a std::stop_callback
// (directly, or through condition_variable_any's stop-token waits). With GCC 12's libstdc++ on a
// target without futexes (mingw-w64), a stop_callback's destructor waits on a semaphore for the
// callback that another thread's request_stop is running, and that wake-up can be lost: the
// waiting thread never returns, and the program hangs when its window closes. A stop is noticed
// within stop_poll_interval; in between the thread sleeps.
#pragma once

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <thread>

namespace kp::platform {

inline constexpr std::chrono::milliseconds stop_poll_interval{20};

using WaitClock = std::chrono::steady_clock;

// Waits until `deadline` or until a stop is requested. `pause(step)` does the waiting, for at
// most `step`, and returns true when what the caller waits for may have happened (an event of
// its own), which ends the wait early. True unless a stop was requested.
template <class Pause>
bool wait_until_or_stop(WaitClock::time_point deadline, const std::stop_token& stop, Pause&& pause) {
  for (auto now = WaitClock::now(); !stop.stop_requested() && now < deadline; now = WaitClock::now()) {
    const auto step = std::min<WaitClock::duration>(deadline - now, stop_poll_interval);
    if (pause(std::chrono::ceil<std::chrono::milliseconds>(step))) break;
  }
  return !stop.stop_requested();
}

// Sleeps until `deadline` or until a stop is requested; true when the deadline came first.
inline bool sleep_until_or_stop(WaitClock::time_point deadline, const std::stop_token& stop) {
  return wait_until_or_stop(deadline, stop, [](std::chrono::milliseconds step) {
    std::this_thread::sleep_for(step);
    return false;
  });
}

// Sleeps until a stop is requested (forever for a token that cannot be stopped).
inline void sleep_until_stopped(const std::stop_token& stop) { sleep_until_or_stop(WaitClock::time_point::max(), stop); }

}  // namespace kp::platform
