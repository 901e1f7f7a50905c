// A loopback port where nothing listens, kept reserved while the object lives: connecting to it
// is refused at once, and no other test can start listening there meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kp::test {

class ClosedPort {
 public:
  ClosedPort();  // throws std::runtime_error when no socket can be bound
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort();

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;  // "http://127.0.0.1:<port><path>"

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kp::test
