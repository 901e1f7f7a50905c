// Reading a response body as text, decoded to UTF-8 by the charset its Content-Type names.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace kp::net {

// Reads the rest of the body (at most max_bytes of it; more → TooLarge) and decodes it with the
// charset of the Content-Type header (UTF-8 when none is named or the name is unknown). Bytes
// that do not decode become U+FFFD.
std::expected<std::string, NetError> read_text(Response& response, std::size_t max_bytes,
                                               std::stop_token stop = {});

// The charset parameter of a Content-Type value, lower-cased and unquoted; nullopt when none.
std::optional<std::string> charset_of(std::string_view content_type);

// Decodes `bytes` into UTF-8. Labels as browsers read them: the UTF-8 labels, and the
// windows-1252 family (which includes "us-ascii" and "iso-8859-1"); anything else is read as
// UTF-8. A leading UTF-8 byte-order mark is dropped.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace kp::net
