// The proxy the user's Internet Options choose for an address, resolved by WinHTTP: automatic
// detection (WPAD), a configuration script (PAC), else the fixed proxy and its bypass list.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <mutex>

#include "platform/logon_policy.hpp"
#include "platform/platform.hpp"
#include "platform/win32_support.hpp"

namespace kp::platform {
namespace {

// WinHTTP hands out strings the caller frees with GlobalFree.
std::wstring take(LPWSTR text) {
  if (text == nullptr) return {};
  std::wstring copy(text);
  ::GlobalFree(text);
  return copy;
}

std::string narrow(const std::wstring& text) { return win32::narrow(text).value_or(""); }

enum class Automatic { Proxy, Direct, Unavailable };

// Once automatic detection found nothing, later requests of this run do not wait for it again.
std::atomic<bool> detection_failed{false};

// Asks WinHTTP which proxy the automatic configuration picks for `url`.
Automatic resolve_automatic(const std::wstring& url, bool detect, const std::wstring& script, SystemProxy& out) {
  static std::mutex lock;
  static HINTERNET session = nullptr;
  std::lock_guard guard(lock);
  if (session == nullptr) {
    session = ::WinHttpOpen(L"Kestrelpix Downloader", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr) return Automatic::Unavailable;
  }
  detect = detect && !detection_failed.load();
  if (!detect && script.empty()) return Automatic::Unavailable;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!script.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  }
  WINHTTP_PROXY_INFO info{};
  BOOL found = ::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
  if (!found && ::GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE && logon_for_proxy_script(!script.empty(), detect)) {
    // The server of the script the settings name asks for the user's logon: give it, as
    // Windows' own clients do. A script that detection may have found gets none.
    options.fAutoLogonIfChallenged = TRUE;
    found = ::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
  }
  if (!found) {
    if (detect && script.empty()) detection_failed.store(true);
    return Automatic::Unavailable;
  }
  const std::wstring servers = take(info.lpszProxy);
  const std::wstring bypass = take(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || servers.empty()) return Automatic::Direct;
  // With detection asked for, WinHTTP does not say whether it or the script gave the answer.
  out = SystemProxy{.servers = narrow(servers), .bypass = narrow(bypass), .named = !detect};
  return Automatic::Proxy;
}

}  // namespace

std::optional<SystemProxy> system_proxy(std::string_view url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  const std::wstring script = take(config.lpszAutoConfigUrl);
  SystemProxy fixed{.servers = narrow(take(config.lpszProxy)), .bypass = narrow(take(config.lpszProxyBypass))};
  if (config.fAutoDetect || !script.empty()) {
    const auto wide_url = win32::widen(url);
    SystemProxy automatic;
    switch (wide_url ? resolve_automatic(*wide_url, config.fAutoDetect, script, automatic) : Automatic::Unavailable) {
      case Automatic::Proxy:
        return automatic;
      case Automatic::Direct:
        return std::nullopt;
      case Automatic::Unavailable:
        break;  // no script found or it failed: the fixed settings, as Windows does
    }
  }
  if (fixed.servers.empty()) return std::nullopt;
  return fixed;
}

}  // namespace kp::platform
