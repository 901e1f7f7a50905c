/*
 * Records the old value of each proxy variable before changing it, then replays the records on
 * destruction. The environment belongs to the whole process, so other threads see the change too.
 */
#include "support/proxy_env.hpp"

#include <cstdlib>

namespace kp::test {
namespace {

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY"};
constexpr const char* kBypassVariables[] = {"no_proxy", "NO_PROXY"};

}  // namespace

ProxyEnvironment::ProxyEnvironment(const std::string& proxy) {
  auto save = [this](const char* name) {
    const char* value = std::getenv(name);
    // nullopt marks a variable that was unset, as distinct from one set to an empty string, so the
    // destructor can unset it again.
    saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  };
  for (const char* name : kProxyVariables) {
    save(name);
    ::setenv(name, proxy.c_str(), 1);
  }
  for (const char* name : kBypassVariables) {
    save(name);
    ::unsetenv(name);
  }
}

ProxyEnvironment::~ProxyEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace kp::test
