#include "crash/crash_report.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include "crash/system_info.hpp"

namespace kp::crash {
namespace {

// The handler's format: a first line "KPCRASH 1", then lines "key value" and sections
// "key length\n<bytes>\n", and last "maps\n" followed by the process's mappings up to the end.
// A POSIX report names a signal; a Windows report an exception code ("exception_code 0x...")
// and its name ("code_name"), unless the C runtime's abort signal ended the process.
struct CrashFile {
  // Fields are copies, but the map text is a view into the report, so the report's bytes must
  // outlive this struct.
  std::map<std::string, std::string, std::less<>> fields;
  std::string_view maps;
};

// Keys whose value is a section with a byte count; every other key has a one-line value.
bool is_section(std::string_view key) {
  // This list must match what the handler writes: a section missing here would have its length
  // stored as its value and its bytes read as further lines.
  return key == "signal" || key == "signal_name" || key == "code_name" || key == "description" ||
         key == "exception_type" || key == "exception_value" || key == "base" || key == "scope" || key == "images";
}

std::optional<CrashFile> split(std::string_view bytes) {
  static constexpr std::string_view magic = "KPCRASH 1\n";
  if (!bytes.starts_with(magic)) return std::nullopt;
  bytes.remove_prefix(magic.size());
  CrashFile file;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    if (line == "maps") {
      file.maps = bytes;
      return file;
    }
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (!is_section(key)) {
      file.fields.emplace(std::string(key), std::string(value));
      continue;
    }
    std::size_t length = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // For "scope 2" followed by "{}" and a newline, length is 2 and bytes[2] must be that newline.
    // The size test comes first so that the index stays in range, and a number with trailing
    // characters is refused.
    if (ec != std::errc{} || ptr != value.data() + value.size() || length >= bytes.size() || bytes[length] != '\n') {
      return std::nullopt;
    }
    // A repeated key keeps its first value, since emplace does not overwrite.
    file.fields.emplace(std::string(key), std::string(bytes.substr(0, length)));
    bytes.remove_prefix(length + 1);
  }
  return std::nullopt;  // a complete report always ends with the memory map
}

// An absent key reads as empty text, so callers that must tell absent from empty check the map
// themselves.
std::string field(const CrashFile& file, std::string_view key) {
  auto it = file.fields.find(key);
  return it == file.fields.end() ? std::string() : it->second;
}

// Reads leading decimal digits and gives 0 for empty, non-numeric or overflowing text; "0x1f" also
// gives 0, so hexadecimal values stay strings.
long long to_number(std::string_view text) {
  long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The crash's time, "seconds microseconds" since 1970, clamped into what the clock holds before
// it is converted: a file can say anything, and a conversion past the clock's range (its
// nanoseconds end in 2262) is undefined.
std::chrono::system_clock::time_point crash_time(std::string_view text) {
  using namespace std::chrono;
  constexpr long long last_second = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  const auto space = text.find(' ');
  const long long whole = std::clamp(to_number(text.substr(0, space)), 0LL, last_second);
  const long long micros = space == std::string_view::npos ? 0 : std::clamp(to_number(text.substr(space + 1)), 0LL, 999'999LL);
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(whole) + microseconds(micros)));
}

std::string demangle(const std::string& name) {
#if __has_include(<cxxabi.h>)
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                       &std::free);
  if (status == 0 && readable) return readable.get();
#endif
  return name;
}

Json parse_json(const std::string& text, bool want_array) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || (want_array ? !value.is_array() : !value.is_object())) {
    return want_array ? Json::array() : Json::object();
  }
  return value;
}

// Oldest caller first, the crashing instruction last, as the protocol orders frames.
Json frames_json(std::string_view addresses) {
  Json frames = Json::array();
  while (!addresses.empty()) {
    const auto space = addresses.find(' ');
    const std::string_view address = addresses.substr(0, space);
    addresses = space == std::string_view::npos ? std::string_view{} : addresses.substr(space + 1);
    // Inserting at the front reverses the order: "0x1 0x2 0x3" becomes 0x3, 0x2, 0x1. Empty pieces
    // from doubled spaces are skipped.
    if (!address.empty()) frames.insert(frames.begin(), Json{{"instruction_addr", std::string(address)}});
  }
  return frames;
}

}  // namespace

std::optional<Json> event_from_crash_report(std::string_view bytes) {
  const auto file = split(bytes);
  if (!file || !file->fields.contains("base")) return std::nullopt;
  const bool from_signal = file->fields.contains("signal");
  if (!from_signal && !file->fields.contains("exception_code")) return std::nullopt;

  const std::string name = field(*file, from_signal ? "signal_name" : "code_name");
  const bool from_exception = file->fields.contains("exception_type");
  Json exception = Json::object();
  if (from_exception) {
    exception["type"] = demangle(field(*file, "exception_type"));
    exception["value"] = field(*file, "exception_value");
  } else {
    exception["type"] = name;
    exception["value"] = field(*file, "description") + " at address " + field(*file, "address");
  }
  const char* mechanism_type = from_exception ? "cxx_terminate"
                               : from_signal  ? "signalhandler"
                                              : "UnhandledExceptionFilter";
  Json mechanism{{"type", mechanism_type}, {"handled", false}};
  if (from_signal) {
    mechanism["meta"] = Json{{"signal", Json{{"number", to_number(field(*file, "signal"))},
                                             {"code", to_number(field(*file, "code"))},
                                             {"name", name}}}};
  } else {
    mechanism["data"] = Json{{"exception_code", field(*file, "exception_code")}};
  }
  exception["mechanism"] = std::move(mechanism);
  exception["stacktrace"] = Json{{"frames", frames_json(field(*file, "frames"))}};
  exception["thread_id"] = to_number(field(*file, "thread"));
  const Json content{{"level", "fatal"}, {"exception", Json{{"values", Json::array({std::move(exception)})}}}};

  const auto when = crash_time(field(*file, "time"));

  Json images = parse_json(field(*file, "images"), true);
  add_mapped_modules(images, file->maps);
  return assemble_event(new_event_id(), when, content, parse_json(field(*file, "base"), false),
                        parse_json(field(*file, "scope"), false), images);
}

}  // namespace kp::crash
