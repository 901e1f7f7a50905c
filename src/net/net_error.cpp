#include "net/net_error.hpp"

namespace kp::net {

bool is_transient(const NetError& error) {
  switch (error.kind) {
    case NetErrorKind::Connect:
    case NetErrorKind::Timeout:
      return true;
    case NetErrorKind::Closed:
      // libcurl ends response headers past its limit (300 KiB) as a receive error; a server that
      // sends headers without end does so again on every attempt.
      return error.text.find("Too large response headers") == std::string::npos;
    case NetErrorKind::Tls:
    case NetErrorKind::TooLarge:
    case NetErrorKind::Stopped:
    case NetErrorKind::Other:
      return false;
  }
  return false;
}

}  // namespace kp::net
