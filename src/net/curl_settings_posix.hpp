// What every libcurl transfer of the program shares with the system: the certificates the
// system trusts, and the proxy the system's settings name, which libcurl does not read itself.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace kp::net {

struct ProxyChoice {
  std::string proxy;     // for CURLOPT_PROXY, e.g. "proxy.example:8080" or "socks4://host:1080"
  std::string no_proxy;  // for CURLOPT_NOPROXY: host names, ".domain" suffixes and CIDR ranges
};

// The proxy a request to `url` takes under the system's settings: the entry for its scheme,
// else the one that names no scheme, else a SOCKS entry; none when no entry applies.
std::optional<ProxyChoice> choose_proxy(std::string_view url, const platform::SystemProxy& system);

// Trust the system's certificate store, and take the system's proxy when no proxy environment
// variable is set (libcurl honours those itself, and they win). Returns libcurl's code.
CURLcode apply_system_settings(CURL* easy, const std::string& url);

}  // namespace kp::net
