/*
 * Sends crash envelopes as HTTP POSTs, one at a time, and lets another thread cut a running post
 * short. The constructor builds one request and one client, and post() reuses both, changing only
 * the body. While it runs, post() publishes its stop source and abandon flag in State. wake()
 * reads them under the same lock and stops the transfer only if the flag is already true, so set
 * the flag before calling it.
 */
#include "crash/transport.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>

#include "crash/envelope.hpp"
#include "net/http_client.hpp"

namespace kp::crash {
namespace {

using std::chrono::milliseconds;

net::ClientOptions transport_options() {
  net::ClientOptions options;
  options.connect_timeout = milliseconds(10'000);
  options.stall_timeout = milliseconds(30'000);
  options.total_timeout = milliseconds(30'000);
  return options;
}

}  // namespace

struct Transport::State {
  net::Request request;
  std::optional<net::Client> client;
  std::mutex lock;  // guards the two below, which a post sets for wake()
  std::stop_source* running = nullptr;
  const std::atomic<bool>* abandon = nullptr;
};

Transport::Transport(std::string url, std::string auth_header, std::string user_agent)
    : state_(std::make_unique<State>()) {
  state_->request = net::Request{.method = "POST",
                                 .url = std::move(url),
                                 .headers = {{"X-Sentry-Auth", std::move(auth_header)},
                                             {"Content-Type", std::string(envelope_content_type)},
                                             {"User-Agent", std::move(user_agent)}}};
  // If no client can be created, post() returns Failed with status 0.
  if (auto client = net::Client::create(transport_options())) state_->client.emplace(std::move(*client));
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Transport::~Transport() = default;

void Transport::wake() {
  std::lock_guard lock(state_->lock);
  if (state_->running != nullptr && state_->abandon != nullptr && state_->abandon->load()) {
    // Stop callbacks run inside this call with the lock held, so none of them may call wake() or
    // wait for post() to return.
    state_->running->request_stop();
  }
}

PostResult Transport::post(std::string_view envelope, const std::atomic<bool>& abandon) {
  PostResult result;
  if (!state_->client) return result;
  std::stop_source stop;
  {
    std::lock_guard lock(state_->lock);
    state_->running = &stop;
    state_->abandon = &abandon;
  }
  // Destroyed before `stop` on every way out, so wake() cannot reach a stop source that is gone.
  struct Unregister {
    State& state;
    ~Unregister() {
      std::lock_guard lock(state.lock);
      state.running = nullptr;
      state.abandon = nullptr;
    }
  } unregister{*state_};
  // Checked after registering, so that an abandon between the two is not missed.
  if (abandon.load()) {
    result.outcome = PostResult::Outcome::Abandoned;
    return result;
  }
  state_->request.body.assign(envelope);
  auto response = state_->client->send(state_->request, stop.get_token());
  state_->request.body.clear();
  if (!response) {
    // A failed send counts as Abandoned if the flag is set by now; an answer that did arrive is
    // kept even then.
    if (abandon.load()) result.outcome = PostResult::Outcome::Abandoned;
    return result;
  }
  // The answer is in its status and headers; the body is not read.
  result.outcome = PostResult::Outcome::Answered;
  result.status = response->status();
  result.retry_after = response->header("Retry-After").value_or("");
  result.rate_limits = response->header("X-Sentry-Rate-Limits").value_or("");
  return result;
}

}  // namespace kp::crash
