#include <gtest/gtest.h>

#include "crash/rate_limits.hpp"

namespace kp::crash {
namespace {

using std::chrono::seconds;

TEST(RateLimits, HoldBackFromStatusAndHeaders) {
  struct Case {
    long status;
    std::string_view retry_after;
    std::string_view limits;
    std::optional<seconds> hold;
  };
  const Case cases[] = {
      {200, "", "", std::nullopt},
      {429, "", "", seconds(60)},              // no header: the default
      {429, "17", "", seconds(17)},
      {429, "2.5", "", seconds(3)},            // rounded up
      {429, "3.000", "", seconds(3)},          // a fraction of zeros is no fraction
      {429, ".01", "", seconds(1)},
      {429, "-4", "", seconds(60)},            // not a number of seconds: the default
      {429, "1e3", "", seconds(60)},
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", "", seconds(60)},
      {500, "30", "", std::nullopt},           // Retry-After alone only counts with 429
      {429, "5", "120:error:organization", seconds(120)},  // the structured header wins
      {200, "", "30::key", seconds(30)},       // no categories: everything, even on success
      {200, "", "30:transaction:key", std::nullopt},
      {429, "5", "30:transaction;session:key", std::nullopt},
      {200, "", "10:default;error:project, 90:error:org, 500:attachment:org", seconds(90)},
      {200, "", "garbage, 12:error:key", seconds(12)},
      {429, "999999999", "", seconds(24 * 3600)},  // capped at a day
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_rate_limit(c.status, c.retry_after, c.limits), c.hold)
        << c.status << " / " << c.retry_after << " / " << c.limits;
  }
}

}  // namespace
}  // namespace kp::crash
