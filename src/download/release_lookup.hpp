// Where the current Windows installer comes from: the running-product probe on the loopback
// port, then the release lookup that returns the release record.
#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "diagnostics/error.hpp"
#include "kestrelpix/config.hpp"
#include "net/http_client.hpp"

namespace kp {

// The probe talks to loopback only, never through a proxy: a few seconds bound it in all.
net::ClientOptions default_probe_options();
// A silent release endpoint becomes a failed lookup within about 30 seconds. The lookup, like
// the download, goes through the proxy that the environment names.
net::ClientOptions default_lookup_options();

struct LookupSettings {
  std::string base_url{config::release_base_url};
  std::string probe_url{"http://127.0.0.1:43936/user_uid"};
  net::ClientOptions probe_options = default_probe_options();
  net::ClientOptions lookup_options = default_lookup_options();
};

// The compiled-in base address + "?dev=" + "false"; built once, on first use (which logs the
// flag's text at DEBUG on kestrelpix_installer::download).
const std::string& lookup_url();

// Probe, then lookup; the installer's address, or KestrelpixRunning, Network or Serialization.
// Logs nothing. A stop request ends it promptly with Network.
std::expected<std::string, InstallerError> fetch_installer_url(std::stop_token stop = {});
// The same against other endpoints (tests): the lookup address is base_url + "?dev=false".
std::expected<std::string, InstallerError> fetch_installer_url(const LookupSettings& settings,
                                                               std::stop_token stop = {});

}  // namespace kp
