/*
 * Builds the JSON members of an event and merges them into one object, along with the ids,
 * timestamps and hex addresses they contain. Separate functions turn the scope, the client's
 * identity, the caller's content and the module list into JSON, and assemble_event joins such
 * parts under an id and a time. Optional text that is empty is mostly left out rather than written
 * as "". Addresses are written as hex strings, which images_cover reads back through parse_hex.
 * The only state kept between calls is the random engine, one per thread, so drawing ids needs no
 * lock.
 */
#include "crash/event.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <random>

#include "platform/platform.hpp"

namespace kp::crash {
namespace {

std::uint64_t random_word() {
  // Seeded once per thread from the system's entropy source; ids need uniqueness, not secrecy.
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    // Four draws are mixed into the seed, because a single one would usually leave the engine just
    // 2^32 possible starting states.
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  return engine();
}

// Writes the lowest `digits` hex digits, highest first and zero-padded. `digits` must not exceed
// 16: a shift by 64 bits or more is undefined.
void append_hex(std::string& out, std::uint64_t value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(hex[(value >> (4 * i)) & 0xf]);
}

std::string hex_address(std::uint64_t value) {
  std::string out = "0x";
  // Room for the 16 digits of the largest 64-bit value and the terminator; smaller values are not
  // padded, so 0 becomes "0x0".
  std::array<char, 17> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%llx", static_cast<unsigned long long>(value));
  out += buffer.data();
  return out;
}

}  // namespace

std::string new_event_id() {
  std::uint64_t high = random_word();
  std::uint64_t low = random_word();
  // Bits 12 to 15 of the high word become the id's 13th digit, which is therefore always 4.
  high = (high & ~0xf000ULL) | 0x4000ULL;                                   // version 4
  // Only the top two bits are fixed, to binary 10, so the 17th digit is 8, 9, a or b.
  low = (low & ~(0xcULL << 60)) | (0x8ULL << 60);                           // RFC 4122 variant
  std::string id;
  id.reserve(32);
  append_hex(id, high, 16);
  append_hex(id, low, 16);
  return id;
}

std::string rfc3339(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounding down rather than toward zero keeps the time of day non-negative before 1970: one
  // microsecond before the epoch becomes 1969-12-31T23:59:59.999999Z.
  const auto micros = floor<microseconds>(when);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss time{micros - day};
  std::array<char, 40> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04d-%02u-%02uT%02d:%02d:%02lld.%06lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
  return buffer.data();
}

std::string debug_id_from_guid(std::array<std::uint8_t, 16> bytes) {
  // The GUID's first three fields are stored little-endian.
  std::swap(bytes[0], bytes[3]);
  // Together the swaps turn stored bytes 00 11 22 33 44 55 66 77 into "33221100-5544-7766"; the
  // last eight bytes keep their order. The array is a by-value copy, so the caller's bytes do not
  // change.
  std::swap(bytes[1], bytes[2]);
  std::swap(bytes[4], bytes[5]);
  std::swap(bytes[6], bytes[7]);
  std::string id;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    append_hex(id, bytes[i], 2);
  }
  return id;
}

std::string debug_id_from_build_id(std::string_view build_id_hex) {
  std::array<std::uint8_t, 16> bytes{};
  // Takes only complete digit pairs, at most 16 of them: a 40-digit build id loses its last 8
  // digits, and a shorter one leaves the remaining bytes at zero.
  for (std::size_t i = 0; i < bytes.size() && 2 * i + 1 < build_id_hex.size(); ++i) {
    std::from_chars(build_id_hex.data() + 2 * i, build_id_hex.data() + 2 * i + 2, bytes[i], 16);
  }
  return debug_id_from_guid(bytes);
}

Json scope_json(const Scope& scope) {
  Json out = Json::object();
  if (!scope.tags().empty()) {
    Json tags = Json::object();
    for (const auto& [key, value] : scope.tags()) tags[key] = value;
    out["tags"] = std::move(tags);
  }
  if (const auto& user = scope.user()) {
    Json record = Json::object();
    // The id is written even when empty, unlike the other user fields, so a user that is set
    // always yields a record with an id.
    record["id"] = user->id;
    if (!user->email.empty()) record["email"] = user->email;
    if (!user->username.empty()) record["username"] = user->username;
    if (!user->ip_address.empty()) record["ip_address"] = user->ip_address;
    out["user"] = std::move(record);
  }
  if (!scope.breadcrumbs().empty()) {
    Json values = Json::array();
    for (const auto& crumb : scope.breadcrumbs()) {
      values.push_back(Json{{"timestamp", rfc3339(crumb.timestamp)},
                            {"type", crumb.type},
                            {"category", crumb.category},
                            {"level", crumb.level},
                            {"message", crumb.message}});
    }
    out["breadcrumbs"] = Json{{"values", std::move(values)}};
  }
  return out;
}

Json base_json(const ClientIdentity& identity, const Json& contexts) {
  return Json{{"platform", "native"},
              {"environment", identity.environment},
              {"contexts", contexts},
              {"sdk", Json{{"name", identity.sdk_name}, {"version", identity.sdk_version}}}};
}

Json content_json(const EventContent& content) {
  Json out = Json::object();
  out["level"] = content.level;
  if (!content.logger.empty()) out["logger"] = content.logger;
  if (!content.message.empty()) out["message"] = content.message;
  if (content.exception) {
    const ExceptionEntry& entry = *content.exception;
    Json value{{"type", entry.type}, {"value", entry.value}};
    if (!entry.module.empty()) value["module"] = entry.module;
    value["mechanism"] = Json{{"type", entry.mechanism}, {"handled", entry.handled}};
    out["exception"] = Json{{"values", Json::array({std::move(value)})}};
  }
  if (content.source) {
    out["template"] = Json{{"filename", content.source->filename},
                           {"lineno", content.source->lineno},
                           {"colno", content.source->colno}};
  }
  return out;
}

std::string home_as_tilde(std::string_view path, std::string_view home) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  while (home.size() > 1 && separator(home.back())) home.remove_suffix(1);
  // An empty home, or one that is just "/", would match far too much, so the path is returned
  // unchanged.
  if (home.size() <= 1 || !path.starts_with(home)) return std::string(path);
  // The match must end at a folder boundary: with home "/home/ann", "/home/ann/x" becomes "~/x"
  // but "/home/anna/x" stays as it is.
  if (path.size() > home.size() && !separator(path[home.size()])) return std::string(path);
  std::string tilde = "~";  // appended, not "~" + string: GCC 12's -Wrestrict misreads that at -O3
  tilde += path.substr(home.size());
  return tilde;
}

Json images_json(const std::vector<Module>& modules) {
  const auto folders = platform::known_folders();
  // Without known folders home is empty, and home_as_tilde then leaves the paths as they are.
  const std::string home = folders ? folders->profile.string() : std::string();
  Json images = Json::array();
  for (const auto& module : modules) {
    Json image{{"type", module.type},
               {"code_file", home_as_tilde(module.code_file, home)},
               {"image_addr", hex_address(module.image_addr)},
               {"image_size", module.image_size}};
    if (!module.code_id.empty()) image["code_id"] = module.code_id;
    if (!module.debug_id.empty()) image["debug_id"] = module.debug_id;
    if (!module.debug_file.empty()) image["debug_file"] = home_as_tilde(module.debug_file, home);
    images.push_back(std::move(image));
  }
  return images;
}

bool images_cover(const Json& images, std::uint64_t address) {
  for (const auto& image : images) {
    // The key must be known to exist before it is read: operator[] on a const object has no
    // defined result for a missing key.
    if (!image.contains("image_addr") || !image["image_addr"].is_string()) continue;
    const std::uint64_t start = parse_hex(image["image_addr"].get<std::string>());
    const auto size = image.contains("image_size") && image["image_size"].is_number_unsigned()
                          ? image["image_size"].get<std::uint64_t>()
                          : std::uint64_t{0};
    // Comparing the offset avoids start + size, which could overflow; the first test keeps the
    // subtraction from wrapping. With start 0x1000 and size 0x200, 0x11ff is covered and 0x1200 is
    // not. A missing size counts as 0 and covers nothing.
    if (address >= start && address - start < size) return true;
  }
  return false;
}

std::uint64_t parse_hex(std::string_view text) {
  std::uint64_t value = 0;
  // std::from_chars does not accept the prefix in base 16: it would read the "0", stop at the "x"
  // and give 0. Parsing ends at the first character that is not a hex digit, and a number too
  // large for 64 bits leaves 0.
  if (text.starts_with("0x")) text.remove_prefix(2);
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

Json assemble_event(std::string_view event_id, std::chrono::system_clock::time_point when, const Json& content,
                    const Json& base, const Json& scope, const Json& images) {
  Json event{{"event_id", event_id}, {"timestamp", rfc3339(when)}};
  // The list holds pointers because an initializer list of Json values would copy each part.
  for (const Json* part : {&content, &base, &scope}) {
    // Members are replaced whole, not merged: when two parts share a key, the later one wins, so
    // scope overrides base and base overrides content.
    for (const auto& [key, value] : part->items()) event[key] = value;
  }
  if (!images.empty()) event["debug_meta"] = Json{{"images", images}};
  return event;
}

}  // namespace kp::crash
