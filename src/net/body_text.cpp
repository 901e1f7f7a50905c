#include "net/body_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "net/ascii.hpp"

namespace kp::net {
namespace {

using ascii::lower;
using ascii::trim;


void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Each maximal invalid subsequence becomes one U+FFFD, as browsers decode.
std::string decode_utf8(std::string_view in) {
  if (in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < in.size()) {
      const auto c = static_cast<unsigned char>(in[j]);
      if (c < low || c > high) break;
      low = 0x80;
      high = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;  // the offending byte is read again as the start of what follows
    }
    i = j;
  }
  return out;
}

// windows-1252: Latin-1 except for 0x80-0x9F.
constexpr std::array<std::uint16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string decode_cp1252(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (const char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    append_code_point(out, (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : b);
  }
  return out;
}

bool is_cp1252_label(std::string_view label) {
  static constexpr std::string_view labels[] = {
      "ansi_x3.4-1968", "ascii",      "cp1252",         "cp819",   "csisolatin1", "ibm819",
      "iso-8859-1",     "iso-ir-100", "iso8859-1",      "iso88591", "iso_8859-1", "iso_8859-1:1987",
      "l1",             "latin1",     "us-ascii",       "windows-1252", "x-cp1252",
  };
  return std::ranges::find(labels, label) != std::end(labels);
}

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const auto next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return lower(trim(value));
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  return is_cp1252_label(lower(charset)) ? decode_cp1252(bytes) : decode_utf8(bytes);
}

std::expected<std::string, NetError> read_text(Response& response, std::size_t max_bytes, std::stop_token stop) {
  const auto too_large = [max_bytes] {
    return std::unexpected(NetError{NetErrorKind::TooLarge, "the body is longer than " + std::to_string(max_bytes) + " bytes"});
  };
  if (const auto declared = response.content_length(); declared && *declared > max_bytes) return too_large();
  std::string raw;
  for (;;) {
    auto chunk = response.next_chunk(stop);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) break;
    if ((*chunk)->size() > max_bytes - raw.size()) return too_large();
    raw.append(**chunk);
  }
  const auto type = response.content_type();
  const auto charset = type ? charset_of(*type) : std::nullopt;
  return decode_to_utf8(raw, charset.value_or("utf-8"));
}

}  // namespace kp::net
