// Envelopes: the protocol's container format. A JSON header line, then items, each a JSON
// header line carrying the payload's exact byte `length`, the payload and a line break.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crash/event.hpp"

namespace kp::crash {

inline constexpr std::string_view envelope_content_type = "application/x-sentry-envelope";

// One event as a whole envelope.
std::string make_event_envelope(std::string_view event_id, std::string_view payload);

struct EnvelopeItem {
  Json header;
  std::string payload;
};

struct Envelope {
  Json header;
  std::vector<EnvelopeItem> items;
};

// Strict: every header line is a JSON object, every `length` fits the bytes that follow.
std::expected<Envelope, std::string> parse_envelope(std::string_view bytes);

}  // namespace kp::crash
