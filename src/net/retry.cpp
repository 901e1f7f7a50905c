/*
 * Repeats a request while its outcome looks temporary, and works out the pause before each new
 * attempt. send_with_retry judges an outcome by its status or error kind; retry_wait draws a
 * random pause from a range that grows with each retry, and wait_before_retry raises it to what
 * the server asked for and caps it. The policy's wait then sleeps, and a stop request ends the
 * loop. random_factor and wait can be replaced in the policy; where they are empty, the real ones
 * here step in.
 */
#include "net/retry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <random>

#include "net/ascii.hpp"
#include "platform/stop_wait.hpp"

namespace kp::net {
namespace {

using Seconds = std::chrono::duration<double>;

double real_random_factor() {
  // One engine per thread, seeded on first use, so concurrent callers share no state and need no
  // lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_real_distribution<double> distribution(0.0, 3.0);
  // The distribution may round up to its upper bound; the factor must stay below 3.
  return std::min(distribution(engine), std::nextafter(3.0, 0.0));
}

// Returns false when stopped, as send_with_retry expects. The duration must be capped beforehand,
// since a huge count of seconds would not fit the clock's own duration.
bool wait_or_stop(Seconds duration, std::stop_token stop) {
  const auto deadline = platform::WaitClock::now() + std::chrono::duration_cast<platform::WaitClock::duration>(duration);
  return platform::sleep_until_or_stop(deadline, stop);
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The digit check refuses a minus sign, which from_chars would accept for an int; a value too
// large for int gives nullopt.
std::optional<int> number(std::string_view text) {
  int value = 0;
  if (!all_digits(text)) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<unsigned> month_of(std::string_view name) {
  constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < months.size(); ++i) {
    if (ascii::iequals(months[i], name)) return i + 1;
  }
  return std::nullopt;
}

// "08:49:37" as seconds into the day.
std::optional<std::chrono::seconds> time_of_day(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  const auto h = number(text.substr(0, 2)), m = number(text.substr(3, 2)), s = number(text.substr(6, 2));
  // Second 60 admits a leap second; "23:59:60" becomes 86400, the first second of the next day.
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return std::chrono::seconds(*h * 3600 + *m * 60 + *s);
}

// The years a date is read in. Outside them a date is taken as their first or last: a wait of
// nothing, or one far beyond any cap. (The system clock's nanoseconds end in 2262, so a date is
// kept in seconds.)
constexpr int first_year = 1;
constexpr int last_year = 9999;

// The three date forms HTTP allows: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94
// 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
std::optional<std::chrono::sys_seconds> http_date(std::string_view text) {
  // Splitting at "-" too gives the first two forms the same six words, and the third has five. The
  // weekday in w[0] is not checked.
  const auto w = ascii::split(text, " ,-");
  std::optional<int> day, year;
  std::optional<unsigned> month;
  std::optional<std::chrono::seconds> clock;
  if (w.size() == 6 && ascii::iequals(w[5], "GMT")) {
    day = number(w[1]), month = month_of(w[2]), year = number(w[3]), clock = time_of_day(w[4]);
    // Two-digit years turn at 70: 94 becomes 1994 and 37 becomes 2037.
    if (year && w[3].size() == 2) *year += *year < 70 ? 2000 : 1900;
  } else if (w.size() == 5) {
    month = month_of(w[1]), day = number(w[2]), clock = time_of_day(w[3]), year = number(w[4]);
  }
  if (!day || !month || !year || !clock) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(std::clamp(*year, first_year, last_year)), std::chrono::month(*month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days the month does not have, such as 30 February.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + *clock;
}

}  // namespace

// Five retries make at most six attempts. The fifth retry's base is 81 s, times a factor below 3
// stays under 243 s, so the 1800 s cap is reached only through Retry-After.
RetryPolicy download_retry_policy() {
  RetryPolicy policy;
  policy.max_retries = 5;
  policy.base_interval = Seconds(1.0);
  policy.factor = 3.0;
  policy.max_interval = Seconds(1800.0);
  policy.random_factor = real_random_factor;
  policy.wait = wait_or_stop;
  return policy;
}

// Retry 3 with base 1 s, factor 3 and random 0.5 waits 1 * 9 * 0.5 = 4.5 s. Writing the test as
// !(random > 0.0) also sends NaN to a wait of zero.
Seconds retry_wait(const RetryPolicy& policy, int retry_number, double random) {
  if (!(random > 0.0) || retry_number < 1) return Seconds(0.0);
  const double base = policy.base_interval.count() * std::pow(policy.factor, retry_number - 1);
  return Seconds(std::min(base * random, policy.max_interval.count()));
}

bool is_transient_status(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

std::optional<Seconds> retry_after_wait(std::string_view value, std::chrono::system_clock::time_point now) {
  value = ascii::trim(value);
  if (all_digits(value)) {
    // Any number of digits: a value beyond what a double holds exactly is capped by the caller.
    double seconds = 0;
    for (char c : value) seconds = seconds * 10 + (c - '0');
    return Seconds(seconds);
  }
  const auto date = http_date(value);
  if (!date) return std::nullopt;
  // The clock is cut to whole seconds to match the date's precision; a date already past gives
  // zero instead of a negative wait.
  return std::max(Seconds(*date - std::chrono::time_point_cast<std::chrono::seconds>(now)), Seconds(0.0));
}

Seconds wait_before_retry(const RetryPolicy& policy, Seconds policy_wait, int status,
                          std::optional<std::string_view> retry_after, std::chrono::system_clock::time_point now) {
  // Retry-After can lengthen the pause but not shorten it, and the cap comes last: with a cap of
  // 1800 s, 4.5 s and an asked 7200 s give 1800 s. An unreadable value leaves the policy's wait.
  Seconds wait = policy_wait;
  if ((status == 429 || status == 503) && retry_after) {
    if (const auto asked = retry_after_wait(*retry_after, now)) wait = std::max(wait, *asked);
  }
  return std::min(wait, policy.max_interval);
}

std::expected<Response, NetError> send_with_retry(Client& client, const Request& request, const RetryPolicy& policy,
                                                  std::stop_token stop) {
  for (int retries = 0;; ++retries) {
    int status = 0;
    std::optional<std::string> retry_after;
    {
      auto outcome = client.send(request, stop);
      const bool transient = outcome ? is_transient_status(outcome->status()) : is_transient(outcome.error());
      // When the retries are used up the last outcome goes back unchanged, so a caller can receive
      // a 503 as a Response. Stopped is not transient and returns at once.
      if (!transient || retries >= policy.max_retries) return outcome;
      if (outcome) {
        status = outcome->status();
        // header() returns its own string, so the value outlives the response dropped at the end
        // of this block. After a network error status stays 0 and no Retry-After applies.
        retry_after = outcome->header("Retry-After");
      }
    }  // the failed attempt's connection is released before waiting
    const double random = policy.random_factor ? policy.random_factor() : real_random_factor();
    const Seconds pause = wait_before_retry(policy, retry_wait(policy, retries + 1, random), status, retry_after,
                                            std::chrono::system_clock::now());
    const bool waited = policy.wait ? policy.wait(pause, stop) : wait_or_stop(pause, stop);
    // The token is asked again because a replaced wait may report a full pause although a stop
    // came in meanwhile.
    if (!waited || stop.stop_requested()) {
      return std::unexpected(NetError{NetErrorKind::Stopped, "stopped while waiting to retry"});
    }
  }
}

std::expected<Response, NetError> get_with_retry(Client& client, const std::string& url, const RetryPolicy& policy,
                                                 std::stop_token stop) {
  return send_with_retry(client, Request{.method = "GET", .url = url}, policy, stop);
}

}  // namespace kp::net
