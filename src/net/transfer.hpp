// What the HTTP backends implement and what they share: the transfer a Response wraps, the
// redirect rule, the time limits and the header block parsing. Internal to net/.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace kp::net {

// One request in progress, from the moment the final response's header block is in.
class Transfer {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  virtual ~Transfer() = default;

  // The next body chunk, nullopt at its end. Called again only after the caller is done with the
  // previous view; until then the backend takes no more from the connection (back-pressure).
  virtual std::expected<std::optional<std::string_view>, NetError> read(std::stop_token stop) = 0;

  int status = 0;
  Headers headers;
};

// Sets up the backend once per process; the backend's own failure text when it cannot start.
std::expected<void, NetError> backend_init();

// Sends the request and follows redirects until the final response's header block is in.
std::expected<std::unique_ptr<Transfer>, NetError> start_transfer(const Request& request, const ClientOptions& options,
                                                                  std::stop_token stop);

constexpr int max_redirects = 10;

bool is_https(std::string_view url);

// A redirect from an https address may only lead to https; only http and https at all.
bool redirect_allowed(std::string_view from, std::string_view to);

// The address a Location value names, resolved against the address that answered with it.
std::string resolve_location(std::string_view base, std::string_view location);

// The method a redirect is followed with: 303, and 301/302 after a POST, become GET.
bool redirect_keeps_method(int status, std::string_view method);

inline constexpr std::string_view downgrade_refused_text = "a redirect from https to http was refused";

// Adds one line of a header block (obsolete folding joins the previous header). Status lines
// and the blank end line are not headers and are ignored.
void add_header_line(Headers& headers, std::string_view line);
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// The client's time limits as one clock, by what the transfer is doing. Connecting: until the
// first sign that a connection is up, the connect limit applies. Any sign of life counts: the
// stack reporting a connection, a request sent, headers or body bytes received (a reused
// connection gives only these). Connected: only the limit without a byte, measured from the
// last sign of life, applies. The overall limit holds throughout, where one is set.
class TransferClock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TransferClock(const ClientOptions& options, Clock::time_point start = Clock::now());

  // A sign of life: connected from now on, and the silence limit runs afresh from `now`.
  void activity(Clock::time_point now = Clock::now());
  // The caller asks for more after holding the last chunk: that time was not the peer's silence.
  void resumed(Clock::time_point now = Clock::now());
  // A new connection for the next hop: the connect limit applies again from `now`.
  void reconnecting(Clock::time_point now = Clock::now());
  bool is_connected() const { return connected_; }
  // How long the backend may wait for its next event, or the Timeout that has struck.
  std::expected<std::chrono::milliseconds, NetError> remaining(Clock::time_point now = Clock::now()) const;
  // What is left of the overall limit (zero once it has passed); nullopt without one.
  std::optional<std::chrono::milliseconds> overall_left(Clock::time_point now = Clock::now()) const;

 private:
  std::chrono::milliseconds connect_limit_, stall_limit_, total_limit_;
  Clock::time_point start_;
  Clock::time_point connect_start_ = start_;
  Clock::time_point last_activity_ = start_;
  bool connected_ = false;
};

}  // namespace kp::net
