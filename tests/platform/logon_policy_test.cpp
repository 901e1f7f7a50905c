// Where the user's Windows logon may go, as the proxy lookup and the WinHTTP requests decide it.
#include <gtest/gtest.h>

#include "platform/logon_policy.hpp"

namespace kp::platform {
namespace {

TEST(LogonPolicy, TheProxyScriptsServerGetsTheLogonOnlyForANamedScriptWithoutDetection) {
  struct Case {
    bool script_named;
    bool detection_in_lookup;
    bool logon;
  };
  const Case cases[] = {
      {true, false, true},    // the settings' script address alone
      {true, true, false},    // detection too: the script may be whatever WPAD answered
      {false, true, false},   // detection alone (WPAD)
      {false, false, false},  // nothing to look up
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logon_for_proxy_script(c.script_named, c.detection_in_lookup), c.logon)
        << "script " << c.script_named << ", detection " << c.detection_in_lookup;
  }
}

TEST(LogonPolicy, OnlyTheExchangeAnsweringANamedProxyHasAutomaticLogon) {
  struct Case {
    LogonStep step;
    bool proxy_named;
    AutoLogon policy;
  };
  const Case cases[] = {
      {LogonStep::Opened, true, AutoLogon::Never},
      {LogonStep::Opened, false, AutoLogon::Never},
      {LogonStep::AnsweringProxy, true, AutoLogon::ForTheChallenge},
      {LogonStep::AnsweringProxy, false, AutoLogon::Never},  // a detected proxy
      {LogonStep::ProxyAnswered, true, AutoLogon::Never},    // an origin's 401 after the proxy's logon
      {LogonStep::ProxyAnswered, false, AutoLogon::Never},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(autologon_for(c.step, c.proxy_named), c.policy)
        << "step " << static_cast<int>(c.step) << ", named " << c.proxy_named;
  }
}

}  // namespace
}  // namespace kp::platform
