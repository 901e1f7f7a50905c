/*
 * Splits failure kinds into passing connection troubles, which get_with_retry repeats, and the
 * rest, which it hands straight back.
 */
#include "net/net_error.hpp"

namespace kp::net {

bool is_transient(const NetError& error) {
  switch (error.kind) {
    case NetErrorKind::Connect:
    case NetErrorKind::Timeout:
    case NetErrorKind::Closed:
      return true;
    case NetErrorKind::Tls:
    case NetErrorKind::TooLarge:
    case NetErrorKind::Stopped:
    case NetErrorKind::Other:
      return false;
  }
  return false;
}

}  // namespace kp::net
