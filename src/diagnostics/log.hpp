// The process-wide diagnostic log: events with level, target and message, handed to the line
// writer (standard output, filtered) and to the bridge towards the crash-report client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace kp::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view target_main = "kestrelpix_installer";
inline constexpr std::string_view target_download = "kestrelpix_installer::download";
inline constexpr std::string_view target_error = "kestrelpix_installer::error";

// The line writer's fixed filter.
inline constexpr std::string_view default_filter = "none,kestrelpix_installer=debug";

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string_view file;  // source position of the emitting code; not printed
  std::uint32_t line = 0;
};

// Comma-separated directives: "target=level" enables targets starting with "target" from that
// level up; a bare target enables it at every level; a bare level sets the default. The
// longest matching target wins; nothing matches means nothing is enabled.
class Filter {
 public:
  static std::expected<Filter, std::string> parse(std::string_view directives);
  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;  // empty: applies to every target
    std::optional<Level> min_level;  // nullopt: "off"
  };
  std::vector<Directive> directives_;
};

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_label(Level level);

// One line of the line writer, with colours and the line break.
std::string format_line(const Event& event, std::chrono::system_clock::time_point now);

// Where the line writer sends its lines; one call per line. Failures are the sink's to ignore.
using LineSink = void (*)(std::string_view line);

// Installs the facility once: the line writer with the fixed filter on standard output, the
// crash-report bridge, and the routing of GLib's logging into the facility. A second call fails.
std::expected<void, std::string> install();

// Test hook: sends the line writer's output to `sink` (nullptr: standard output).
void set_line_sink_for_testing(LineSink sink);

// Hands an event to both consumers. Never blocks on the network, never fails.
void emit(Level level, std::string_view target, std::string_view message,
          std::source_location where = std::source_location::current());

inline void debug(std::string_view target, std::string_view message,
                  std::source_location where = std::source_location::current()) {
  emit(Level::Debug, target, message, where);
}
inline void info(std::string_view target, std::string_view message,
                 std::source_location where = std::source_location::current()) {
  emit(Level::Info, target, message, where);
}
inline void warn(std::string_view target, std::string_view message,
                 std::source_location where = std::source_location::current()) {
  emit(Level::Warn, target, message, where);
}
inline void error(std::string_view target, std::string_view message,
                  std::source_location where = std::source_location::current()) {
  emit(Level::Error, target, message, where);
}

}  // namespace kp::log
