#include "download/release_lookup.hpp"

#include "diagnostics/log.hpp"
#include "download/url_record.hpp"
#include "net/ascii.hpp"
#include "net/body_text.hpp"
#include "net/time_limits.hpp"
#include "diagnostics/write_once.hpp"

namespace kp {
namespace {

using std::chrono::milliseconds;

constexpr bool kDevelopment = false;
constexpr std::string_view kDevelopmentFlag = kDevelopment ? "true" : "false";

// The product's answer is small; more than this still counts as an answer.
constexpr std::size_t kProbeBodyLimit = 1024 * 1024;

bool is_https(std::string_view url) { return url.size() >= 8 && net::ascii::iequals(url.substr(0, 8), "https://"); }

std::string address_for(std::string_view base_url) {
  return std::string(base_url) + "?dev=" + std::string(kDevelopmentFlag);
}

// Any response whose body can be read means the product is running; its status plays no part.
// Every failure (no client, no connection, unreadable body) means it is not.
bool product_running(const LookupSettings& settings, std::stop_token stop) {
  auto client = net::Client::create(settings.probe_options);
  if (!client) return false;
  auto response = client->get(settings.probe_url, stop);
  if (!response) return false;
  auto body = net::read_text(*response, kProbeBodyLimit, stop);
  return body.has_value() || body.error().kind == net::NetErrorKind::TooLarge;
}

std::expected<std::string, InstallerError> look_up(const LookupSettings& settings, const std::string& address,
                                                   std::stop_token stop) {
  auto client = net::Client::create(settings.lookup_options);
  if (!client) return std::unexpected(InstallerError::Network);
  auto response = client->get(address, stop);
  if (!response) return std::unexpected(InstallerError::Network);
  // The status is not examined: whatever came back must be the record.
  auto text = net::read_text(*response, max_url_record_bytes, stop);
  if (!text) {
    // A body too long to be a record is an invalid record, not a failed read.
    return std::unexpected(text.error().kind == net::NetErrorKind::TooLarge ? InstallerError::Serialization
                                                                            : InstallerError::Network);
  }
  auto record = parse_url_record(*text);
  if (!record) return std::unexpected(InstallerError::Serialization);
  // A record that came over https names an installer to be fetched over https: a plain address
  // would hand the download to whoever is on the path (the signature check is the last line,
  // not the only one).
  if (is_https(address) && !is_https(record->windows)) return std::unexpected(InstallerError::Serialization);
  return std::move(record->windows);
}

// `address` is asked for only once the probe found nothing: building lookup_url() is a step of
// the lookup itself, logged when it happens.
template <typename Address>
std::expected<std::string, InstallerError> fetch(const LookupSettings& settings, Address address,
                                                 std::stop_token stop) {
  if (product_running(settings, stop)) return std::unexpected(InstallerError::KestrelpixRunning);
  if (stop.stop_requested()) return std::unexpected(InstallerError::Network);
  return look_up(settings, address(), stop);
}

}  // namespace

net::ClientOptions default_probe_options() {
  net::ClientOptions options;
  options.connect_timeout = net::time_limits::probe.connect;
  options.stall_timeout = net::time_limits::probe.silence;
  options.total_timeout = net::time_limits::probe.total;
  // The product answers on this machine's loopback port, which a configured proxy cannot see.
  options.direct = true;
  options.log_failures = false;  // nothing answering is the usual answer
  return options;
}

net::ClientOptions default_lookup_options() {
  net::ClientOptions options;
  options.connect_timeout = net::time_limits::lookup.connect;
  options.stall_timeout = net::time_limits::lookup.silence;
  options.total_timeout = net::time_limits::lookup.total;
  return options;
}

const std::string& lookup_url() {
  static WriteOnce<std::string> url;
  return url.get_or_set([] {
    log::debug(log::target_download, kDevelopmentFlag);
    return address_for(config::release_base_url);
  });
}

std::expected<std::string, InstallerError> fetch_installer_url(std::stop_token stop) {
  static const LookupSettings compiled_in;
  return fetch(compiled_in, [] { return lookup_url(); }, stop);
}

std::expected<std::string, InstallerError> fetch_installer_url(const LookupSettings& settings, std::stop_token stop) {
  return fetch(settings, [&settings] { return address_for(settings.base_url); }, stop);
}

}  // namespace kp
