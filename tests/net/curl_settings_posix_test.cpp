/*
 * Checks how a system proxy setting, made of a server list and a bypass list, becomes the proxy
 * and no-proxy strings for one URL. A single table drives choose_proxy, and an empty expected
 * proxy means the request goes direct.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/curl_settings_posix.hpp"

namespace kp::net {
namespace {

TEST(SystemProxy, PicksTheEntryForTheSchemeAndTranslatesTheBypassList) {
  struct Case {
    std::string_view url;
    platform::SystemProxy system;
    std::optional<std::string> proxy;
    std::string no_proxy;
  };
  const Case cases[] = {
      {"https://a.example/", {"proxy.corp:8080", ""}, "proxy.corp:8080", ""},
      {"http://a.example/", {"http=web:80;https=secure:443", ""}, "web:80", ""},
      {"https://a.example/", {"http=web:80;https=secure:443", ""}, "secure:443", ""},
      {"HTTPS://a.example/", {"HTTPS=secure:443 ftp=f:21", ""}, "secure:443", ""},
      // A list for other schemes only: this request goes direct.
      {"https://a.example/", {"http=web:80;ftp=f:21", ""}, std::nullopt, ""},
      {"https://a.example/", {"ftp=f:21;socks=sox:1080", ""}, "socks4://sox:1080", ""},
      {"https://a.example/", {"https=;fallback:3128", ""}, "fallback:3128", ""},
      {"https://a.example/", {"", "<local>"}, std::nullopt, ""},
      {"https://a.example/",
       {"p:1", "<local>;*.corp.example; intranet ,10.*;192.168.*;*mid*;host.*;300.*"},
       "p:1",
       "localhost,127.0.0.1,::1,.corp.example,intranet,10.0.0.0/8,192.168.0.0/16"},
      {"https://a.example/", {"p:1", "*"}, "p:1", "*"},
  };
  for (const Case& c : cases) {
    const auto chosen = choose_proxy(c.url, c.system);
    // Presence is compared first, so c.proxy holds a value wherever it is dereferenced below.
    ASSERT_EQ(chosen.has_value(), c.proxy.has_value()) << c.url << " " << c.system.servers;
    if (!chosen) continue;
    EXPECT_EQ(chosen->proxy, *c.proxy) << c.system.servers;
    EXPECT_EQ(chosen->no_proxy, c.no_proxy) << c.system.bypass;
  }
}

}  // namespace
}  // namespace kp::net
