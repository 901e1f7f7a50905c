#include "crash/rate_limits.hpp"

#include <algorithm>

namespace kp::crash {
namespace {

constexpr std::chrono::seconds default_hold{60};
// A limit beyond a day is treated as a day: the client lives for one run anyway.
constexpr std::chrono::seconds longest_hold{24 * 3600};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Whole or fractional seconds, rounded up, at most the longest hold.
std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
  text = trim(text);
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  const auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if ((whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction)) return std::nullopt;
  const std::chrono::seconds::rep most = longest_hold.count();
  std::chrono::seconds::rep value = 0;
  for (const char c : whole) value = std::min<std::chrono::seconds::rep>(value * 10 + (c - '0'), most);
  if (fraction.find_first_not_of('0') != std::string_view::npos) ++value;
  return std::chrono::seconds(std::min(value, most));
}

bool applies_to_events(std::string_view categories) {
  categories = trim(categories);
  if (categories.empty()) return true;
  while (!categories.empty()) {
    const auto semicolon = categories.find(';');
    const std::string_view category = trim(categories.substr(0, semicolon));
    if (category == "error" || category == "default") return true;
    categories = semicolon == std::string_view::npos ? std::string_view{} : categories.substr(semicolon + 1);
  }
  return false;
}

}  // namespace

std::optional<std::chrono::seconds> event_rate_limit(long status, std::string_view retry_after,
                                                     std::string_view sentry_rate_limits) {
  sentry_rate_limits = trim(sentry_rate_limits);
  if (!sentry_rate_limits.empty()) {
    std::optional<std::chrono::seconds> longest;
    while (!sentry_rate_limits.empty()) {
      const auto comma = sentry_rate_limits.find(',');
      const std::string_view entry = trim(sentry_rate_limits.substr(0, comma));
      sentry_rate_limits = comma == std::string_view::npos ? std::string_view{} : sentry_rate_limits.substr(comma + 1);
      const auto colon = entry.find(':');
      const auto seconds = parse_seconds(entry.substr(0, colon));
      if (!seconds) continue;
      const std::string_view rest = colon == std::string_view::npos ? std::string_view{} : entry.substr(colon + 1);
      if (!applies_to_events(rest.substr(0, rest.find(':')))) continue;
      longest = std::max(longest.value_or(std::chrono::seconds{0}), *seconds);
    }
    // Entries that cannot be read or name other categories were skipped, so this can be nullopt
    // even for a 429. "60:transaction, 2.5:error" gives 3 seconds.
    return longest;
  }
  if (status == 429) return parse_seconds(retry_after).value_or(default_hold);
  return std::nullopt;
}

}  // namespace kp::crash
