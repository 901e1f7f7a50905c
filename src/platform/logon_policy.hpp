// Where the user's Windows logon (NTLM or Negotiate, given without asking) may go: only to a
// proxy, or a proxy script's server, that the user's own settings name, and never to an origin.
// Pure decisions, so that both systems' tests can read them as tables.
#pragma once

#include <cstdint>

namespace kp::platform {

// The proxy lookup found that the script's server asks for a logon. With automatic detection in
// the lookup, the script may come from whatever host answered WPAD on the network the machine is
// on, and WinHTTP does not say which: the logon is given only for a script address that the
// settings name, in a lookup without detection.
constexpr bool logon_for_proxy_script(bool script_named, bool detection_in_lookup) {
  return script_named && !detection_in_lookup;
}

// A request's automatic logon at each step of one hop. It starts off; it is on only while the
// exchange that answers a named proxy's 407 runs, and off again once that exchange has ended, so
// that an origin's 401 on the same request never gets the logon.
enum class LogonStep : std::uint8_t {
  Opened,         // the hop's request, before anything was answered
  AnsweringProxy, // resending with the logon for a 407 of the hop's proxy
  ProxyAnswered,  // that exchange has ended: whatever answers next is not the proxy's challenge
};
enum class AutoLogon : std::uint8_t { Never, ForTheChallenge };

constexpr AutoLogon autologon_for(LogonStep step, bool proxy_named) {
  return step == LogonStep::AnsweringProxy && proxy_named ? AutoLogon::ForTheChallenge : AutoLogon::Never;
}

}  // namespace kp::platform
