// The retry layer: repeats a request while its outcome is transient, with randomised exponential
// back-off between attempts, waiting longer when the server asks for it with Retry-After.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace kp::net {

struct RetryPolicy {
  int max_retries = 5;
  std::chrono::duration<double> base_interval{1.0};
  double factor = 3.0;
  std::chrono::duration<double> max_interval{1800.0};
  // Uniform in [0, 3); empty = a real random source.
  std::function<double()> random_factor;
  // Waits for the given time or until stop; false when stopped. Empty = a real wait
  // (platform/stop_wait.hpp).
  std::function<bool(std::chrono::duration<double>, std::stop_token)> wait;
};

// 5 retries, 1 s, factor 3, capped at 30 minutes, real randomness and a real wait.
RetryPolicy download_retry_policy();

// The wait before the given retry (1-based): base × factor^(retry − 1) × random, at most max_interval.
std::chrono::duration<double> retry_wait(const RetryPolicy& policy, int retry_number, double random);

// 408, 429 and 500-599: worth asking again.
bool is_transient_status(int status);

// How long a Retry-After value asks to wait: delta-seconds, or an HTTP date measured from
// `now` (a date in the past asks for no wait). nullopt when the value is neither.
std::optional<std::chrono::duration<double>> retry_after_wait(std::string_view value,
                                                              std::chrono::system_clock::time_point now);

// The wait before the next try after `response`: the policy's wait, lengthened to what a 429 or
// 503 asks for in Retry-After, and never beyond the policy's cap.
std::chrono::duration<double> wait_before_retry(const RetryPolicy& policy, std::chrono::duration<double> policy_wait,
                                                int status, std::optional<std::string_view> retry_after,
                                                std::chrono::system_clock::time_point now);

// Repeats while the outcome is transient (is_transient, or is_transient_status of the response)
// and fewer than max_retries retries were made; the last response is returned whatever its
// status. A stop request during a wait ends it with Stopped.
std::expected<Response, NetError> send_with_retry(Client& client, const Request& request, const RetryPolicy& policy,
                                                  std::stop_token stop = {});
std::expected<Response, NetError> get_with_retry(Client& client, const std::string& url, const RetryPolicy& policy,
                                                 std::stop_token stop = {});

}  // namespace kp::net
