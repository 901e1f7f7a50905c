// The proxy named in the user's Internet Options, read through WinHTTP.
#include <windows.h>
#include <winhttp.h>

#include "platform/platform.hpp"
#include "platform/win32_support.hpp"

namespace kp::platform {
namespace {

// WinHTTP hands out strings the caller frees with GlobalFree.
std::string take(LPWSTR text) {
  if (text == nullptr) return {};
  std::string narrow = win32::narrow(text).value_or("");
  ::GlobalFree(text);
  return narrow;
}

}  // namespace

std::optional<SystemProxy> system_proxy() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  ::GlobalFree(config.lpszAutoConfigUrl);
  SystemProxy proxy{.servers = take(config.lpszProxy), .bypass = take(config.lpszProxyBypass)};
  if (proxy.servers.empty()) return std::nullopt;
  return proxy;
}

}  // namespace kp::platform
