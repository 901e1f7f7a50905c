/*
 * Repeats a GET until its outcome is final, the retries run out or a stop is requested.
 * get_with_retry judges an outcome by response status or error kind, draws a random factor, turns
 * it into a pause with retry_wait and sleeps through the policy's wait. A hook left empty in the
 * policy falls back to the random source or the wait defined here.
 */
#include "net/retry.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>

namespace kp::net {
namespace {

double real_random_factor() {
  // One engine per thread, so concurrent callers share no state.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_real_distribution<double> distribution(0.0, 3.0);
  // The distribution may round up to its upper bound; the factor must stay below 3.
  return std::min(distribution(engine), std::nextafter(3.0, 0.0));
}

bool wait_or_stop(std::chrono::duration<double> duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nothing notifies this condition variable and the predicate stays false, so only the elapsed
  // time or a stop request ends the wait.
  woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

RetryPolicy download_retry_policy() {
  RetryPolicy policy;
  policy.max_retries = 5;
  policy.base_interval = std::chrono::duration<double>(1.0);
  policy.factor = 3.0;
  policy.max_interval = std::chrono::duration<double>(1800.0);
  policy.random_factor = real_random_factor;
  policy.wait = wait_or_stop;
  return policy;
}

std::chrono::duration<double> retry_wait(const RetryPolicy& policy, int retry_number, double random) {
  // The negated comparison also turns a NaN factor into no wait.
  if (!(random > 0.0) || retry_number < 1) return std::chrono::duration<double>(0.0);
  // With the default policy, retry 3 and random 1.5 give 1 × 9 × 1.5 = 13.5 s.
  const double base = policy.base_interval.count() * std::pow(policy.factor, retry_number - 1);
  return std::chrono::duration<double>(std::min(base * random, policy.max_interval.count()));
}

bool is_transient_status(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

std::expected<Response, NetError> get_with_retry(Client& client, const std::string& url, const RetryPolicy& policy,
                                                 std::stop_token stop) {
  for (int retries = 0;; ++retries) {
    {
      auto outcome = client.get(url, stop);
      const bool transient = outcome ? is_transient_status(outcome->status()) : is_transient(outcome.error());
      // With max_retries at 5, the sixth attempt's outcome is returned even if transient.
      if (!transient || retries >= policy.max_retries) return outcome;
    }  // the failed attempt's connection is released before waiting
    const double random = policy.random_factor ? policy.random_factor() : real_random_factor();
    const auto pause = retry_wait(policy, retries + 1, random);
    const bool waited = policy.wait ? policy.wait(pause, stop) : wait_or_stop(pause, stop);
    if (!waited || stop.stop_requested()) {
      return std::unexpected(NetError{NetErrorKind::Stopped, "stopped while waiting to retry"});
    }
  }
}

}  // namespace kp::net
