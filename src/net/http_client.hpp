// The HTTP client: a blocking GET that returns once the final response's header block is in,
// and a body reader that hands out libcurl's chunks one at a time, never the whole body.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/net_error.hpp"

namespace kp::net {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{15'000};  // includes the TLS handshake
  std::chrono::milliseconds stall_timeout{60'000};    // no byte for this long = Timeout; 0 = none
  std::chrono::milliseconds total_timeout{0};         // 0 = none
  std::string ca_file{};  // alternative CA bundle (tests); empty = the system store
  // Straight to the host, whatever proxy the environment names: for loopback endpoints, which
  // a proxy elsewhere cannot reach.
  bool direct = false;
};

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

  // The next body chunk as libcurl delivered it; nullopt at the end of the body. The view
  // stays valid until the next call. A stop request ends the wait promptly with Stopped.
  // After a failure every further call returns the same failure.
  std::expected<std::optional<std::string_view>, NetError> next_chunk(std::stop_token stop = {});

  struct Transfer;  // libcurl's handles and the transfer's state

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

// Default settings: TLS verification on, redirects followed (at most 10, http/https only, and
// never from https back to http), the environment's proxy settings honoured, HTTP/1.1, no custom request headers, no content decoding (the body arrives byte for byte).
class Client {
 public:
  static std::expected<Client, NetError> create(ClientOptions options = {});

  // Blocks until the status line and headers of the final response are in (or failure/stop).
  std::expected<Response, NetError> get(const std::string& url, std::stop_token stop = {});

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

}  // namespace kp::net
