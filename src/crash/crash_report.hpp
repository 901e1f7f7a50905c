// Reads a crash report that the crash handler wrote and turns it into an event.
#pragma once

#include <optional>
#include <string_view>

#include "crash/event.hpp"

namespace kp::crash {

// nullopt when the file is damaged (truncated, not a crash report, unreadable sections).
std::optional<Json> event_from_crash_report(std::string_view bytes);

}  // namespace kp::crash
