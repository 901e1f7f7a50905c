// Points every proxy variable that libcurl reads at one address for the life of the object, and
// puts the environment back afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kp::test {

class ProxyEnvironment {
 public:
  // `proxy` e.g. "http://127.0.0.1:9"; the no-proxy lists are cleared meanwhile.
  explicit ProxyEnvironment(const std::string& proxy);
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;
  ~ProxyEnvironment();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kp::test
