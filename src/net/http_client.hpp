// The HTTP client: a blocking request that returns once the final response's header block is
// in, and a body reader that hands out the backend's chunks one at a time, never the whole body.
// One interface, two backends: libcurl (Linux) and WinHTTP (Windows), chosen when building.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/net_error.hpp"
#include "net/time_limits.hpp"

namespace kp::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // The installer download's limits unless set otherwise (net/time_limits.hpp). The connection
  // includes the TLS handshake; no byte for the stall time is a Timeout; 0 = none.
  std::chrono::milliseconds connect_timeout{time_limits::download.connect};
  std::chrono::milliseconds stall_timeout{time_limits::download.silence};
  std::chrono::milliseconds total_timeout{time_limits::download.total};
  std::string ca_file{};  // alternative CA bundle (tests, libcurl only); empty = the system store
  // Straight to the host, whatever proxy the environment or the system names: for loopback
  // endpoints, which a proxy elsewhere cannot reach.
  bool direct = false;
  // A failed transfer says why at DEBUG; off where failing is the expected answer (the probe
  // for a running product, which usually finds nothing there).
  bool log_failures = true;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};  // sent as given, after the backend's own
  std::string body{};
};

class Transfer;  // a backend's transfer in progress (net/transfer.hpp)

// One transfer in progress. Move-only; dropping it aborts the transfer and closes the connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  // The first header of that name in the final response (case-insensitive), value trimmed.
  std::optional<std::string> header(std::string_view name) const;
  // Only a declared Content-Length (all copies agreeing); never for a chunked body.
  std::optional<std::uint64_t> content_length() const;
  std::optional<std::string> content_type() const;

  // The next body chunk as the backend delivered it; nullopt at the end of the body. The view
  // stays valid until the next call. A stop request ends the wait promptly with Stopped. A body
  // that ends short of its declared length is a Closed failure. After a failure every further
  // call returns the same failure.
  std::expected<std::optional<std::string_view>, NetError> next_chunk(std::stop_token stop = {});

 private:
  friend class Client;
  Response(std::unique_ptr<Transfer> transfer, bool log_failures);
  std::unique_ptr<Transfer> transfer_;
  bool log_failures_ = true;
  std::uint64_t received_ = 0;
  bool ended_ = false;
  std::optional<NetError> failure_;  // sticky: once a read failed, it stays failed
};

// Default settings: TLS 1.2 or later with verification on, revocation checked where the system
// can, redirects followed (at most 10, http/https only, and never from https back to http), the
// environment's or system's proxy settings honoured, HTTP/1.1, no content decoding (the body
// arrives byte for byte). A proxy that asks for a logon the program cannot give is a failure.
class Client {
 public:
  static std::expected<Client, NetError> create(ClientOptions options = {});

  // Blocks until the status line and headers of the final response are in (or failure/stop).
  std::expected<Response, NetError> get(const std::string& url, std::stop_token stop = {});
  std::expected<Response, NetError> send(const Request& request, std::stop_token stop = {});

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

}  // namespace kp::net
