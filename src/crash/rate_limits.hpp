// The service's rate limiting: how long to hold back events after a response.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace kp::crash {

// From one response's status and its Retry-After and X-Sentry-Rate-Limits headers ("" when
// absent). The structured header wins when present: its entries name categories, and one with
// no categories or with "error" or "default" applies to our events. Otherwise a 429 holds back
// for Retry-After seconds (60 when it is missing or unreadable). nullopt: no limit for events.
std::optional<std::chrono::seconds> event_rate_limit(long status, std::string_view retry_after,
                                                     std::string_view sentry_rate_limits);

}  // namespace kp::crash
