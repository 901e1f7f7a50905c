/*
 * Splits a DSN string into its parts and builds from them the endpoint URL and the auth header
 * value. Parsing runs left to right over views of the input, cutting off scheme, key, authority
 * and path in turn, and stops at the first part that fails its check. The character tests decide
 * what each part may contain, so envelope_url and auth_header join the stored parts without
 * escaping.
 */
#include "crash/dsn.hpp"

#include <algorithm>
#include <charconv>

namespace kp::crash {
namespace {

// Setting bit 0x20 folds an ASCII capital onto its small letter, so 'F' (0x46) is tested as 'f'
// (0x66).
bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// False for empty text, which is how parse rejects an empty host, project number or prefix segment
// without separate checks.
bool all_of(std::string_view text, bool (*pred)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), pred);
}

bool is_host_char(char c) {
  return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '.' || c == '_';
}
bool is_ipv6_char(char c) { return is_hex(c) || c == ':' || c == '.'; }

// A path segment of the prefix: unreserved characters only, so the prefix cannot smuggle a
// query, a fragment or a dot segment into the endpoint address.
bool is_segment_char(char c) {
  return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z are changed: setting the bit on other characters would alter them, turning '_'
    // (0x5f) into 0x7f.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  return out;
}

std::unexpected<std::string> invalid() { return std::unexpected(std::string(invalid_dsn_message)); }

}  // namespace

std::expected<Dsn, std::string> Dsn::parse(std::string_view text) {
  Dsn dsn;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return invalid();
  dsn.scheme = lower(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") return invalid();
  std::string_view rest = text.substr(scheme_end + 3);

  const auto at = rest.find('@');
  if (at == std::string_view::npos) return invalid();
  const std::string_view key = rest.substr(0, at);
  if (key.size() != 32 || !all_of(key, is_hex)) return invalid();
  dsn.public_key = lower(key);
  rest.remove_prefix(at + 1);

  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return invalid();
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash);

  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // For "[::1]:8080" close is 4, so "::1" is checked and ":8080" is left for the port; "[]"
    // leaves nothing to check and fails.
    if (close == std::string_view::npos || !all_of(authority.substr(1, close - 1), is_ipv6_char)) return invalid();
    dsn.host = std::string(authority.substr(0, close + 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return invalid();
      port_text = authority.substr(1);
      if (port_text.empty()) return invalid();
    }
  } else {
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (!all_of(host, is_host_char)) return invalid();
    dsn.host = lower(host);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return invalid();
    }
  }
  // Empty here only when the text had no port, since a colon with nothing after it has already
  // failed; dsn.port then stays unset.
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end check refuses trailing characters, as in "80x". The range check must precede the
    // narrowing cast, which would turn 65536 into 0.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || !all_of(port_text, is_digit) ||
        value == 0 || value > 65535) {
      return invalid();
    }
    dsn.port = static_cast<std::uint16_t>(value);
  }

  // The path: optional prefix segments, then the project number as the last segment.
  const auto last_slash = path.rfind('/');
  // "/a/b/42" gives project "42" and prefix "/a/b"; a trailing slash leaves the project empty and
  // fails.
  const std::string_view project = path.substr(last_slash + 1);
  if (!all_of(project, is_digit)) return invalid();
  dsn.project_id = std::string(project);
  std::string_view prefix = path.substr(0, last_slash);
  dsn.path_prefix = std::string(prefix);
  while (!prefix.empty()) {
    prefix.remove_prefix(1);  // the slash
    const std::string_view segment = prefix.substr(0, prefix.find('/'));
    // Dots are allowed characters, so the whole segments "." and ".." need their own test. "//42"
    // fails too, as its prefix holds an empty segment.
    if (!all_of(segment, is_segment_char) || segment == "." || segment == "..") return invalid();
    prefix.remove_prefix(segment.size());
  }
  return dsn;
}

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) {
    url += ':';  // appended piecewise: GCC 12's -Wrestrict misreads "literal" + string at -O3
    url += std::to_string(*port);
  }
  url += path_prefix;
  url += "/api/" + project_id + "/envelope/";
  return url;
}

std::string Dsn::auth_header(std::string_view client) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + public_key;
}

}  // namespace kp::crash
