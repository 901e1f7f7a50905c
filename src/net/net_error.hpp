// Failures of the HTTP layer as our own values, and which of them are worth repeating.
#pragma once

#include <string>

namespace kp::net {

enum class NetErrorKind {
  Connect,  // no connection could be made (refused, unreachable, name not resolved)
  Timeout,  // connect, stall or total time-out
  Closed,   // the connection ended before the response was complete, or was reset
  Tls,      // handshake or certificate verification failed
  TooLarge, // more data than the reader accepts
  Stopped,  // the caller asked to stop
  Other,
};

struct NetError {
  NetErrorKind kind;
  std::string text;
};

// Failure to connect, a time-out, or a connection closed / reset before the response was
// complete. Responses with a status worth repeating are judged by the retry layer.
bool is_transient(const NetError& error);

}  // namespace kp::net
