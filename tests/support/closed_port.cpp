/*
 * Binds a TCP socket to a loopback port chosen by the kernel, reads the number back with
 * getsockname() and holds the descriptor until destruction.
 */
#include "support/closed_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kp::test {

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays zero from the initialiser, which asks bind() for a free port.
  socklen_t length = sizeof address;
  // Bound but never listening: the port is ours, and a connection attempt is refused.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Copied first, since close() may overwrite errno before the message is built.
    const int err = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(std::string("cannot reserve a loopback port: ") + std::strerror(err));
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

std::string ClosedPort::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace kp::test
