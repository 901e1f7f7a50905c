/*
 * Turns one request into a Response whose body the caller pulls chunk by chunk, on top of a
 * backend reached through start_transfer and Transfer. Client::create checks the options once;
 * send starts the transfer and turns a 407 into an error; Response::next_chunk then reads the body
 * and holds its byte count against the declared length. The free functions work out URLs,
 * redirects and header lines on plain strings. TransferClock never reads the time itself: callers
 * pass it in and ask remaining() how long they may block before a limit strikes.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <charconv>

#include "diagnostics/log.hpp"
#include "net/ascii.hpp"
#include "net/transfer.hpp"

namespace kp::net {
namespace {

using std::chrono::milliseconds;
using ascii::iequals;
using ascii::trim;

constexpr std::string_view target_net = "kestrelpix_installer::net";

// The whole text must be digits: "+5", "12 " and a number past 64 bits all give nullopt, so a
// damaged length is not taken for a shorter one.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty when there is no "://", which equals neither "http" nor "https"; redirect_allowed
// therefore refuses such a target.
std::string_view scheme_of(std::string_view url) {
  const auto colon = url.find("://");
  return colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
}

// The authentication schemes a 407 offers, as "Basic, Digest"; "none" when it names none.
std::string offered_schemes(const Headers& headers) {
  std::string out;
  for (const auto& [key, value] : headers) {
    if (!iequals(key, "Proxy-Authenticate")) continue;
    // Without a space find gives npos and substr keeps the whole value, so "Negotiate" stays as it
    // is while "Basic realm=x" is cut to "Basic".
    const std::string_view scheme = trim(std::string_view(value).substr(0, value.find(' ')));
    if (scheme.empty()) continue;
    if (!out.empty()) out += ", ";
    out += scheme;
  }
  return out.empty() ? "none" : out;
}

// Why a transfer ended in failure, at DEBUG: the failure table says only "network", and this is
// what is left to diagnose a slow or broken line with. A stop is the caller's, not a failure.
NetError logged(NetError error, bool log_failures, std::string_view what) {
  if (log_failures && error.kind != NetErrorKind::Stopped) log::debug(target_net, std::string(what) + error.text);
  return error;
}

}  // namespace

bool is_https(std::string_view url) { return iequals(scheme_of(url), "https"); }

// From http both http and https may follow, from https only https, and other schemes never. A
// relative target has no scheme and is refused, so it has to go through resolve_location first.
bool redirect_allowed(std::string_view from, std::string_view to) {
  const std::string_view scheme = scheme_of(to);
  if (iequals(scheme, "https")) return true;
  return iequals(scheme, "http") && !is_https(from);
}

std::string resolve_location(std::string_view base, std::string_view location) {
  location = trim(location);
  const auto scheme_end = location.find("://");
  if (scheme_end != std::string_view::npos && location.find_first_of("/?#") > scheme_end) return std::string(location);
  const auto base_scheme_end = base.find("://");
  if (base_scheme_end == std::string_view::npos) return std::string(location);
  const std::string_view scheme = base.substr(0, base_scheme_end);
  if (location.starts_with("//")) return std::string(scheme) + ":" + std::string(location);
  // The search starts behind "://" so that its slashes do not end the host. A base without path or
  // query gives npos, which min turns into the full length.
  const std::size_t authority_end = std::min(base.find_first_of("/?#", base_scheme_end + 3), base.size());
  const std::string_view origin = base.substr(0, authority_end);
  if (location.starts_with("/")) return std::string(origin) + std::string(location);
  // Relative to the base's folder: its path up to the last slash, without query or fragment.
  std::string_view path = base.substr(authority_end);
  // The query must go before the last slash is looked for, or a slash inside it would pass for a
  // folder.
  path = path.substr(0, path.find_first_of("?#"));
  if (location.starts_with("?")) return std::string(origin) + std::string(path) + std::string(location);
  // "/a/b" shrinks to "/a/", so "c" resolves to "/a/c". A base with no path gets its "/" in the
  // next line, or host and name would run together.
  path = path.substr(0, path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  return std::string(origin) + (path.empty() ? "/" : std::string(path)) + std::string(location);
}

// A 303 turns everything but GET and HEAD into another method, 301 and 302 change only POST, and
// any other status, such as 307 or 308, keeps the method.
bool redirect_keeps_method(int status, std::string_view method) {
  if (status == 303) return iequals(method, "GET") || iequals(method, "HEAD");
  if (status == 301 || status == 302) return !iequals(method, "POST");
  return true;
}

// Repeated names stay separate entries, which content_length needs to compare copies. A status
// line is skipped but does not clear what an earlier response left in `headers`.
void add_header_line(Headers& headers, std::string_view line) {
  if (line.starts_with("HTTP/")) return;
  const auto content = trim(line);
  if (content.empty()) return;
  // The blank check above guarantees that line has a front character. An indented line before any
  // header has nothing to continue and is parsed as a header of its own.
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().second += ' ';
    headers.back().second += content;  // obsolete line folding
    return;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return;
  headers.emplace_back(std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

TransferClock::TransferClock(const ClientOptions& options, Clock::time_point start)
    : connect_limit_(options.connect_timeout),
      stall_limit_(options.stall_timeout),
      total_limit_(options.total_timeout),
      start_(start) {}

// The first activity ends the connect phase: from here remaining() applies the stall limit
// instead. The max keeps an older time stamp from moving the mark back.
void TransferClock::activity(Clock::time_point now) {
  connected_ = true;
  last_activity_ = std::max(last_activity_, now);
}

// Restarts the stall span without counting as activity; before the connection is up it does
// nothing, so the connect limit keeps running.
void TransferClock::resumed(Clock::time_point now) {
  if (connected_) last_activity_ = std::max(last_activity_, now);
}

// Gives the new connection a full connect limit. start_ stays, so the total limit spans all
// connections of the request.
void TransferClock::reconnecting(Clock::time_point now) {
  connected_ = false;
  connect_start_ = now;
}

// nullopt means no total limit is set; zero means it is used up.
std::optional<milliseconds> TransferClock::overall_left(Clock::time_point now) const {
  if (total_limit_ <= milliseconds::zero()) return std::nullopt;
  const auto spent = std::chrono::duration_cast<milliseconds>(now - start_);
  return std::max(total_limit_ - spent, milliseconds::zero());
}

// Gives the time a caller may block, 1 to 1000 ms, or the Timeout that has struck. With 300 ms of
// the total and 400 ms of the stall limit left it returns 300. The total is checked first, so it
// names the error when two limits have run out.
std::expected<milliseconds, NetError> TransferClock::remaining(Clock::time_point now) const {
  auto left = [&](Clock::time_point since, milliseconds limit) {
    return limit - std::chrono::duration_cast<milliseconds>(now - since);
  };
  auto struck = [](std::string what, milliseconds limit) {
    return std::unexpected(NetError{NetErrorKind::Timeout, what + std::to_string(limit.count()) + " ms"});
  };
  milliseconds wait(1000);  // without a limit, still look up now and then
  if (total_limit_ > milliseconds::zero()) {
    const milliseconds total = left(start_, total_limit_);
    if (total <= milliseconds::zero()) return struck("the request took longer than ", total_limit_);
    wait = std::min(wait, total);
  }
  if (!connected_ && connect_limit_ > milliseconds::zero()) {
    const milliseconds connect = left(connect_start_, connect_limit_);
    if (connect <= milliseconds::zero()) return struck("no connection within ", connect_limit_);
    wait = std::min(wait, connect);
  } else if (connected_ && stall_limit_ > milliseconds::zero()) {
    const milliseconds stall = left(last_activity_, stall_limit_);
    if (stall <= milliseconds::zero()) return struck("no data received for ", stall_limit_);
    wait = std::min(wait, stall);
  }
  return std::max(wait, milliseconds(1));
}

Response::Response(std::unique_ptr<Transfer> transfer, bool log_failures)
    : transfer_(std::move(transfer)), log_failures_(log_failures) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Transfer type.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_ ? transfer_->status : 0; }

std::optional<std::string> Response::header(std::string_view name) const {
  if (!transfer_) return std::nullopt;
  return find_header(transfer_->headers, name);
}

std::optional<std::uint64_t> Response::content_length() const {
  // With a transfer coding the body's framing does not follow Content-Length, so the length is not
  // used.
  if (!transfer_ || header("Transfer-Encoding")) return std::nullopt;
  std::optional<std::uint64_t> length;
  for (const auto& [key, value] : transfer_->headers) {
    if (!iequals(key, "Content-Length")) continue;
    const auto parsed = parse_decimal(value);
    // Copies of 10 and 10 give 10; 10 and 12 give nullopt, and next_chunk then has no length to
    // check against.
    if (!parsed || (length && *length != *parsed)) return std::nullopt;  // malformed or conflicting
    length = parsed;
  }
  return length;
}

std::optional<std::string> Response::content_type() const { return header("Content-Type"); }

// The checks run before the backend is touched: a stored failure or a reached end is answered
// again without another read.
std::expected<std::optional<std::string_view>, NetError> Response::next_chunk(std::stop_token stop) {
  if (!transfer_) return std::unexpected(NetError{NetErrorKind::Other, "the response was moved away"});
  if (failure_) return std::unexpected(*failure_);
  if (ended_) return std::optional<std::string_view>();
  auto chunk = transfer_->read(stop);
  if (!chunk) {
    failure_ = logged(chunk.error(), log_failures_, "Body read failed after " + std::to_string(received_) + " bytes: ");
    return std::unexpected(*failure_);
  }
  const auto declared = content_length();
  if (*chunk) {
    received_ += (*chunk)->size();
    return chunk;
  }
  // A body without content (204, 304) declares the length of one that was not sent.
  const bool bodiless = transfer_->status == 204 || transfer_->status == 304;
  // With 100 bytes declared and 60 received, the backend's normal end becomes a Closed failure,
  // which is_transient counts as worth repeating. Without a usable length the end is taken as it
  // comes.
  if (declared && received_ < *declared && !bodiless) {
    failure_ = logged(NetError{NetErrorKind::Closed, "the connection ended after " + std::to_string(received_) +
                                                         " of " + std::to_string(*declared) + " bytes"},
                      log_failures_, "Body read failed after " + std::to_string(received_) + " bytes: ");
    return std::unexpected(*failure_);
  }
  ended_ = true;
  return chunk;
}

// The constructor is private, so options reach a Client only through this check. Zero passes, as
// it switches a limit off.
std::expected<Client, NetError> Client::create(ClientOptions options) {
  if (auto ready = backend_init(); !ready) return std::unexpected(ready.error());
  if (options.connect_timeout < milliseconds::zero() || options.stall_timeout < milliseconds::zero() ||
      options.total_timeout < milliseconds::zero()) {
    return std::unexpected(NetError{NetErrorKind::Other, "negative time-out in the client options"});
  }
  return Client(std::move(options));
}

std::expected<Response, NetError> Client::get(const std::string& url, std::stop_token stop) {
  return send(Request{.method = "GET", .url = url}, stop);
}

// Apart from 407, a status such as 404 or 500 is a Response and not an error; callers have to look
// at status().
std::expected<Response, NetError> Client::send(const Request& request, std::stop_token stop) {
  auto transfer = start_transfer(request, options_, stop);
  if (!transfer) return std::unexpected(logged(transfer.error(), options_.log_failures, "Request failed: "));
  if ((*transfer)->status == 407) {
    // The backend has answered what it can (Windows logon); what is left cannot be answered
    // without asking the user, and asking again would only loop.
    return std::unexpected(logged(NetError{NetErrorKind::Other, "the proxy asks for a logon the program cannot give "
                                                                "(offered: " +
                                                                    offered_schemes((*transfer)->headers) + ")"},
                                  options_.log_failures, "Request failed: "));
  }
  return Response(std::move(*transfer), options_.log_failures);
}

}  // namespace kp::net
