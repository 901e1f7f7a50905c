// Posts envelopes to the service over the program's HTTP client. Used from one sender thread;
// any thread may ask a running post to give up.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace kp::crash {

struct PostResult {
  enum class Outcome { Answered, Failed, Abandoned };
  Outcome outcome = Outcome::Failed;
  long status = 0;  // when answered
  std::string retry_after;
  std::string rate_limits;  // X-Sentry-Rate-Limits
};

class Transport {
 public:
  Transport(std::string url, std::string auth_header, std::string user_agent);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Blocks until the service answers, the request fails or times out, or `abandon` is true when
  // the post starts or when wake() is called.
  PostResult post(std::string_view envelope, const std::atomic<bool>& abandon);
  // Thread-safe: makes a running post look at its `abandon` flag now.
  void wake();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kp::crash
