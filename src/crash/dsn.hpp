// The crash-report address (DSN): where reports go and the key that identifies the sender.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kp::crash {

// scheme://<32 hex digits public key>@host[:port][/path/prefix]/<project number>
struct Dsn {
  std::string scheme;  // "http" or "https", lower case
  std::string public_key;
  std::string host;  // an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;
  std::string path_prefix;  // "" or "/a/b", without a trailing slash
  std::string project_id;   // decimal digits

  // Fails with "invalid value for DSN".
  static std::expected<Dsn, std::string> parse(std::string_view text);

  // <scheme>://<host>[:<port>]<path_prefix>/api/<project_id>/envelope/
  std::string envelope_url() const;
  // The X-Sentry-Auth header's value; `client` is "<name>/<version>".
  std::string auth_header(std::string_view client) const;
};

inline constexpr std::string_view invalid_dsn_message = "invalid value for DSN";

}  // namespace kp::crash
