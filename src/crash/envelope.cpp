/*
 * Writes a single event as an envelope and reads envelopes back. The parser consumes one shared
 * view from the front, so its reads must follow the order of the format: envelope header, then
 * item header and payload in turn. Failures come back as text.
 */
#include "crash/envelope.hpp"

namespace kp::crash {
namespace {

// Splits off one line (without its line break); the last line may end at the end of the bytes.
std::string_view take_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  // Without a line break the rest must become empty: npos + 1 wraps to 0, which would keep the
  // whole text and stop parse_envelope from advancing.
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return line;
}

std::expected<Json, std::string> parse_header(std::string_view line) {
  // The last argument turns exceptions off; malformed text yields a discarded value instead.
  Json header = Json::parse(line, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return std::unexpected(std::string("header is not a JSON object"));
  return header;
}

}  // namespace

std::string make_event_envelope(std::string_view event_id, std::string_view payload) {
  const Json header{{"event_id", event_id}};
  // The length leaves out the closing line break, and lets the payload contain line breaks itself.
  const Json item{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  std::string out = header.dump();
  out += '\n';
  out += item.dump();
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

std::expected<Envelope, std::string> parse_envelope(std::string_view bytes) {
  Envelope envelope;
  auto header = parse_header(take_line(bytes));
  if (!header) return std::unexpected("envelope " + header.error());
  envelope.header = std::move(*header);
  while (!bytes.empty()) {
    auto item_header = parse_header(take_line(bytes));
    if (!item_header) return std::unexpected("item " + item_header.error());
    if (!item_header->contains("type") || !(*item_header)["type"].is_string()) {
      return std::unexpected(std::string("item without a type"));
    }
    EnvelopeItem item{std::move(*item_header), {}};
    if (item.header.contains("length")) {
      const Json& length = item.header["length"];
      // Compared in 64 bits before the narrowing cast; negative and fractional numbers fail the
      // type test.
      if (!length.is_number_unsigned() || length.get<std::uint64_t>() > bytes.size()) {
        return std::unexpected(std::string("item length does not fit"));
      }
      const auto size = static_cast<std::size_t>(length.get<std::uint64_t>());
      item.payload = std::string(bytes.substr(0, size));
      bytes.remove_prefix(size);
      // The last payload may end with the bytes, without a line break.
      if (!bytes.empty()) {
        if (bytes.front() != '\n') return std::unexpected(std::string("item payload is not followed by a line break"));
        bytes.remove_prefix(1);
      }
    } else {
      item.payload = std::string(take_line(bytes));
    }
    envelope.items.push_back(std::move(item));
  }
  return envelope;
}

}  // namespace kp::crash
