// The release record that the release endpoint returns, and its strict reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kp {

struct Url {
  std::string windows;
  std::string macIntel;
  std::string macM1;
};

// Longer texts are not read at all.
inline constexpr std::size_t max_url_record_bytes = 1024 * 1024;

// One JSON object with the string members windows, macIntel and macM1, in any order; other
// members are skipped whatever their value. A repeated or missing member of the three, a value
// of theirs that is not a string (null included), or anything but white space after the
// object makes the record invalid (nullopt).
std::optional<Url> parse_url_record(std::string_view text);

}  // namespace kp
