// The transfer clock's limits by what the transfer is doing, driven by a script of events on a
// clock of the test's own: the connect limit only until a first sign of life, then only the
// limit without a byte and the overall limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/read_pacing.hpp"
#include "net/transfer.hpp"

namespace kp::net {
namespace {

using namespace std::chrono_literals;
using Clock = TransferClock::Clock;

enum class Event { Activity, Resumed, Reconnecting };

struct Case {
  std::string name;
  ClientOptions options;
  std::vector<std::pair<std::chrono::milliseconds, Event>> events;  // at a time since the start
  std::chrono::milliseconds asked_at;                                // when remaining() is asked
  std::string struck;  // the start of the Timeout's text, or empty when no limit has struck
};

TEST(TransferClock, LimitsFollowWhatTheTransferIsDoing) {
  const ClientOptions download{.connect_timeout = 15s, .stall_timeout = 60s, .total_timeout = 0s};
  const ClientOptions lookup{.connect_timeout = 10s, .stall_timeout = 20s, .total_timeout = 30s};
  const std::vector<Case> cases = {
      {"no sign of life within the connect limit", download, {}, 15s, "no connection within 15000 ms"},
      {"just under the connect limit", download, {}, 14'999ms, ""},
      // A reused connection reports no connecting: the request sent is the first sign of life.
      {"reused connection, long slow body", download,
       {{10ms, Event::Activity}, {59s, Event::Activity}, {118s, Event::Activity}}, 177s, ""},
      {"reused connection, silent just under the limit", download, {{10ms, Event::Activity}}, 60'009ms, ""},
      {"reused connection, silent for the limit", download, {{10ms, Event::Activity}}, 60'010ms,
       "no data received for 60000 ms"},
      {"slow first byte after connecting", download, {{1s, Event::Activity}}, 50s, ""},
      {"a 50 s pause mid-body", download, {{1s, Event::Activity}, {2s, Event::Activity}}, 52s, ""},
      // The time the caller held the last chunk is not the peer's silence.
      {"the caller resumes after holding a chunk", download,
       {{1s, Event::Activity}, {61s, Event::Resumed}}, 100s, ""},
      {"resuming before connecting does not count as connected", download, {{1s, Event::Resumed}}, 15s,
       "no connection within 15000 ms"},
      {"a redirect's new connection gets the connect limit again", download,
       {{1s, Event::Activity}, {2s, Event::Reconnecting}}, 17s, "no connection within 15000 ms"},
      {"the overall limit holds while bytes flow", lookup,
       {{1s, Event::Activity}, {15s, Event::Activity}, {29s, Event::Activity}}, 30s,
       "the request took longer than 30000 ms"},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    TransferClock clock(c.options, start);
    for (const auto& [at, event] : c.events) {
      switch (event) {
        case Event::Activity: clock.activity(start + at); break;
        case Event::Resumed: clock.resumed(start + at); break;
        case Event::Reconnecting: clock.reconnecting(start + at); break;
      }
    }
    const auto left = clock.remaining(start + c.asked_at);
    if (c.struck.empty()) {
      EXPECT_TRUE(left.has_value()) << c.name << ": " << left.error().text;
      if (left) {
        EXPECT_LE(*left, 1000ms) << c.name;  // the backend still looks now and then
      }
    } else {
      ASSERT_FALSE(left.has_value()) << c.name;
      EXPECT_EQ(left.error().kind, NetErrorKind::Timeout) << c.name;
      EXPECT_TRUE(left.error().text.starts_with(c.struck)) << c.name << ": " << left.error().text;
    }
  }
}

// Read steps on a stack whose reads end only when full: each lasts about a quarter of a second
// at the rate just measured, never above the largest step, and pieces as they come again on a
// slow line.
TEST(ReadPacer, StepsFollowTheRate) {
  ReadPacer pacer;
  EXPECT_EQ(pacer.step(), 0u);
  for (int i = 0; i < ReadPacer::waiting_pieces_to_step - 1; ++i) pacer.piece(8192, false);
  EXPECT_EQ(pacer.step(), 0u) << "steps before enough pieces were waiting";
  pacer.piece(8192, true);  // one that had to be waited for starts the count again
  for (int i = 0; i < ReadPacer::waiting_pieces_to_step - 1; ++i) pacer.piece(8192, false);
  EXPECT_EQ(pacer.step(), 0u);
  pacer.piece(8192, false);
  ASSERT_EQ(pacer.step(), ReadPacer::smallest_step);

  // All there at once: grows, by doubling at most, up to the largest step.
  for (int i = 0; i < 20; ++i) pacer.stepped(pacer.step(), 0ns);
  EXPECT_EQ(pacer.step(), ReadPacer::largest_step);
  // A short read is the end of the body and changes nothing.
  pacer.stepped(100, 10s);
  EXPECT_EQ(pacer.step(), ReadPacer::largest_step);
  // Slower than a smallest step per quarter second (here 16 kB in a second): pieces again.
  pacer.stepped(pacer.step(), std::chrono::nanoseconds(std::chrono::seconds(1)) * pacer.step() / 16384);
  EXPECT_EQ(pacer.step(), 0u);
}

}  // namespace
}  // namespace kp::net
