// Event payloads of the crash-report protocol, put together from what the caller reports, the
// calling thread's scope, the client's fixed description of itself and the machine, and the
// loaded modules.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash/scope.hpp"

namespace kp::crash {

// Keeps members in the order they were written: tags must keep the order they were set in.
using Json = nlohmann::ordered_json;

struct ExceptionEntry {
  std::string type;
  std::string value;
  std::string module;
  std::string mechanism;
  bool handled = true;
};

// The call site a failure was handed over at (the protocol's `template` object).
struct SourceTemplate {
  std::string filename;
  std::uint32_t lineno = 0;
  std::uint32_t colno = 0;
};

// What the caller says about one report; everything else comes from the scope and the client.
struct EventContent {
  std::string level = "error";
  std::string logger;   // "" leaves it out
  std::string message;  // "" leaves it out
  std::optional<ExceptionEntry> exception;
  std::optional<SourceTemplate> source;
};

// The fixed parts every event of this client carries.
struct ClientIdentity {
  std::string sdk_name;
  std::string sdk_version;
  std::string environment = "production";
};

// A module loaded into the process, as the service needs it to symbolicate addresses.
struct Module {
  std::string type = "elf";  // or "pe"
  std::string code_file;
  std::uint64_t image_addr = 0;
  std::uint64_t image_size = 0;
  std::string code_id;   // "" when the module has none (an ELF build id in hex, a PE stamp and size)
  std::string debug_id;  // "" when the module has none
  std::string debug_file;  // "" when unknown (a PE module's PDB path)
};

// A fresh random id: 32 lower-case hex digits (a version 4 UUID without dashes).
std::string new_event_id();
// RFC 3339 in UTC with microseconds: 2024-05-06T07:08:09.123456Z.
std::string rfc3339(std::chrono::system_clock::time_point when);
// The protocol's debug id for 16 bytes of a GUID as stored (first three fields little-endian).
std::string debug_id_from_guid(std::array<std::uint8_t, 16> bytes);
// The protocol's debug id for an ELF build id: its first 16 bytes as a little-endian GUID.
std::string debug_id_from_build_id(std::string_view build_id_hex);

// {"tags":{...},"user":{...},"breadcrumbs":{"values":[...]}}, each only when present.
Json scope_json(const Scope& scope);
// platform, environment, sdk and the os/device/runtime contexts.
Json base_json(const ClientIdentity& identity, const Json& contexts);
Json content_json(const EventContent& content);
// Module paths under the user's home folder (the platform's profile folder) are written with
// "~" in its place: the folder names the user.
Json images_json(const std::vector<Module>& modules);
// `path` with a leading `home` (a whole folder name, either separator) replaced by "~".
std::string home_as_tilde(std::string_view path, std::string_view home);
// Whether one of `images` (as images_json writes them) spans `address`.
bool images_cover(const Json& images, std::uint64_t address);
// A hex number with or without "0x", as reports write addresses; 0 when it is none.
std::uint64_t parse_hex(std::string_view text);

// One event: id and timestamp, then the content, base, scope and debug_meta members.
Json assemble_event(std::string_view event_id, std::chrono::system_clock::time_point when, const Json& content,
                    const Json& base, const Json& scope, const Json& images);

}  // namespace kp::crash
