#include "net/curl_settings_posix.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "net/ascii.hpp"

namespace kp::net {
namespace {

using ascii::iequals;
using ascii::lower;

// Entries of a list separated by ';', ',' or white space, empty ones dropped.
std::vector<std::string_view> entries(std::string_view list) { return ascii::split(list, "; ,\t\r\n"); }

std::string_view scheme_of(std::string_view url) {
  const auto colon = url.find("://");
  return colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
}

bool is_octet(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty() && text.size() <= 3 && value <= 255;
}

// "10.*" or "192.168.*" as a CIDR range libcurl understands; nothing for other patterns.
std::optional<std::string> address_prefix(std::string_view pattern) {
  if (!pattern.ends_with(".*")) return std::nullopt;
  const std::string_view head = pattern.substr(0, pattern.size() - 2);
  std::vector<std::string_view> octets;
  std::size_t at = 0;
  while (at <= head.size()) {
    const std::size_t dot = std::min(head.find('.', at), head.size());
    octets.push_back(head.substr(at, dot - at));
    at = dot + 1;
  }
  if (octets.empty() || octets.size() > 3) return std::nullopt;
  std::string range;
  for (std::string_view octet : octets) {
    if (!is_octet(octet)) return std::nullopt;
    range.append(octet).push_back('.');
  }
  for (std::size_t n = octets.size(); n < 4; ++n) range += "0.";
  range.pop_back();
  return range + "/" + std::to_string(octets.size() * 8);
}

// The system's bypass list in libcurl's NOPROXY form. libcurl has no "any name without a dot",
// so "<local>" stands for the loopback names; "*.corp" becomes the suffix ".corp".
std::string no_proxy_list(std::string_view bypass) {
  std::string out;
  auto add = [&out](std::string_view item) {
    if (!out.empty()) out += ',';
    out += item;
  };
  for (std::string_view entry : entries(bypass)) {
    if (iequals(entry, "<local>")) {
      add("localhost,127.0.0.1,::1");
    } else if (entry == "*") {
      add("*");
    } else if (entry.starts_with("*.") && entry.find('*', 1) == std::string_view::npos) {
      add(entry.substr(1));
    } else if (auto range = address_prefix(entry)) {
      add(*range);
    } else if (entry.find('*') == std::string_view::npos) {
      add(entry);
    }
    // Other wildcard patterns have no libcurl form; such hosts go through the proxy.
  }
  return out;
}

}  // namespace

std::optional<ProxyChoice> choose_proxy(std::string_view url, const platform::SystemProxy& system) {
  const std::string scheme = lower(scheme_of(url));
  std::string_view for_scheme, unscoped, socks;
  for (std::string_view entry : entries(system.servers)) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (unscoped.empty()) unscoped = entry;
      continue;
    }
    const std::string_view key = entry.substr(0, equals);
    const std::string_view value = entry.substr(equals + 1);
    if (value.empty()) continue;
    if (iequals(key, scheme) && for_scheme.empty()) for_scheme = value;
    if (iequals(key, "socks") && socks.empty()) socks = value;
  }
  std::string proxy;
  if (!for_scheme.empty()) {
    proxy = for_scheme;
  } else if (!unscoped.empty()) {
    proxy = unscoped;
  } else if (!socks.empty()) {
    // The Internet Options' SOCKS entry is a SOCKS version 4 server.
    proxy = socks.find("://") == std::string_view::npos ? "socks4://" + std::string(socks) : std::string(socks);
  } else {
    return std::nullopt;
  }
  return ProxyChoice{.proxy = std::move(proxy), .no_proxy = no_proxy_list(system.bypass)};
}

CURLcode apply_system_settings(CURL* easy, const std::string& url) {
  // On Windows this is the system's store; elsewhere libcurl ignores it and keeps its bundle.
  // Schannel checks revocation and, with best effort, lets a request through when the
  // revocation server cannot be reached; a certificate known to be revoked still fails.
  if (CURLcode rc = curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS,
                                     static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
      rc != CURLE_OK) {
    return rc;
  }
  constexpr std::array proxy_variables{"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : proxy_variables) {
    const auto value = platform::environment_variable(name);
    if (value ? !value->empty() : value.error() == platform::EnvError::NotUnicode) return CURLE_OK;
  }
  const auto system = platform::system_proxy(url);
  if (!system) return CURLE_OK;
  const auto choice = choose_proxy(url, *system);
  if (!choice) return CURLE_OK;
  if (CURLcode rc = curl_easy_setopt(easy, CURLOPT_PROXY, choice->proxy.c_str()); rc != CURLE_OK) return rc;
  return curl_easy_setopt(easy, CURLOPT_NOPROXY, choice->no_proxy.c_str());
}

}  // namespace kp::net
