/*
 * Takes log events from any thread, prints those the filter lets through and passes events on to
 * the crash reporter. install() parses the fixed filter and stores it once; until then emit()
 * drops events for both consumers. After that, emit() formats a line, writes it to the sink under
 * a lock and then calls bridge(). The filter governs printing only, so an event that is not
 * printed can still become a breadcrumb or a report.
 */
#include "diagnostics/log.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include "diagnostics/crash_hub.hpp"
#include "diagnostics/glib_routing.hpp"
#include "platform/platform.hpp"
#include "diagnostics/write_once.hpp"

namespace kp::log {
namespace {

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 5> names{{
      {"trace", Level::Trace},
      {"debug", Level::Debug},
      {"info", Level::Info},
      {"warn", Level::Warn},
      {"error", Level::Error},
  }};
  for (const auto& [name, level] : names) {
    // The length check must come first, since std::equal reads as many characters of `name` as
    // `text` has. Only the input is folded to lower case ("WARN" matches "warn"), so the table's
    // names must stay in lower case.
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(),
                   [](char a, char b) { return (a | 0x20) == b; })) {
      return level;
    }
  }
  return std::nullopt;
}

bool is_off(std::string_view text) { return text == "off" || text == "OFF"; }

// The result is a view into the caller's text, so it is valid only as long as that text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

// Keeps the last two digits and pads with a zero: 7 gives "07".
void append_two(std::string& out, unsigned value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // The whole timestamp is derived from this one value in UTC, hence the closing "Z".
  const auto micros = floor<microseconds>(now);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss time{micros - day};
  const int y = static_cast<int>(date.year());
  out += std::to_string(y / 1000 % 10) + std::to_string(y / 100 % 10);
  append_two(out, static_cast<unsigned>(y % 100));
  out.push_back('-');
  append_two(out, static_cast<unsigned>(date.month()));
  out.push_back('-');
  append_two(out, static_cast<unsigned>(date.day()));
  out.push_back('T');
  append_two(out, static_cast<unsigned>(time.hours().count()));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(time.minutes().count()));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(time.seconds().count()));
  out.push_back('.');
  const auto frac = static_cast<unsigned>(time.subseconds().count());
  std::array<char, 6> digits{};
  unsigned rest = frac;
  // Filling from the right keeps the leading zeros: 123 microseconds become "000123".
  for (int i = 5; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  out.append(digits.data(), digits.size());
  out.push_back('Z');
}

void write_stdout(std::string_view line) {
  // A line that standard output cannot take now (none attached, a closed or full pipe) is
  // dropped on purpose: the log never ends or stalls the run.
  (void)platform::write_standard_output(line);
}

struct Facility {
  WriteOnce<Filter> filter;  // set by install(): the facility is installed once it holds one
  std::mutex write_lock;
  std::atomic<LineSink> sink{&write_stdout};
};

Facility& facility() {
  // Created on first use, which C++ makes thread-safe, so logging works even during the start-up
  // of other static objects.
  static Facility instance;
  return instance;
}

void bridge(const Event& event) {
  auto reporter = diagnostics::crash_reporter();
  if (!reporter) return;
  switch (event.level) {
    case Level::Error:
      // The event holds only views that may end with the emit() call, so the reporter gets its own
      // copies.
      reporter->capture_log_error(diagnostics::LogErrorReport{
          .logger = std::string(event.target),
          .message = std::string(event.message),
          .module = std::string(event.target),
      });
      break;
    case Level::Warn:
    case Level::Info:
      reporter->add_breadcrumb(diagnostics::Breadcrumb{
          .type = "log",
          .category = std::string(event.target),
          .level = event.level,
          .message = std::string(event.message),
          .timestamp = std::chrono::system_clock::now(),
      });
      break;
    case Level::Debug:
    case Level::Trace:
      break;
  }
}

}  // namespace

// Splits at commas, skips empty items and stops at the first bad one.
// "info,net=off,net::http=debug" yields three directives: an empty target from Info up, "net"
// switched off, and "net::http" from Debug up.
std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;

    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      if (is_off(item)) {
        filter.directives_.push_back({"", std::nullopt});
      } else if (auto level = parse_level(item)) {
        filter.directives_.push_back({"", level});
      } else {
        // A word that is neither "off" nor a level is taken as a target, so a misspelt level here
        // gives no error.
        filter.directives_.push_back({std::string(item), Level::Trace});
      }
      continue;
    }
    const std::string_view target = trim(item.substr(0, equals));
    const std::string_view level_text = trim(item.substr(equals + 1));
    if (target.empty()) return std::unexpected("directive without a target: " + std::string(item));
    if (is_off(level_text)) {
      filter.directives_.push_back({std::string(target), std::nullopt});
    } else if (auto level = parse_level(level_text)) {
      filter.directives_.push_back({std::string(target), level});
    } else {
      return std::unexpected("unknown level in directive: " + std::string(item));
    }
  }
  return filter;
}

// With "info,net=off,net::http=debug", a Debug event on "net::http::x" matches all three
// directives and passes by the longest, while an Error on "net::x" is held back by "net=off".
// Matching is by plain prefix, so "net" also covers "network".
bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (!target.starts_with(directive.target)) continue;
    // The >= lets the later of two directives for the same target win.
    if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
  }
  // This comparison relies on Level being declared from least to most severe.
  return best != nullptr && best->min_level.has_value() && level >= *best->min_level;
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // The leading space pads the label to five characters, so the targets line up.
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string format_line(const Event& event, std::chrono::system_clock::time_point now) {
  std::string line;
  // The fixed parts take 62 bytes: 27 for the timestamp, 25 for colour codes, 5 for the label and
  // 5 for separators. So 64 spares the string from growing again.
  line.reserve(64 + event.target.size() + event.message.size());
  line += dim;
  append_timestamp(line, now);
  line += reset;
  line.push_back(' ');
  line += level_colour(event.level);
  line += level_label(event.level);
  line += reset;
  line.push_back(' ');
  line += dim;
  line += event.target;
  line += reset;
  line += ": ";
  line += event.message;
  line.push_back('\n');
  return line;
}

std::expected<void, std::string> install() {
  Facility& f = facility();
  auto filter = Filter::parse(default_filter);
  if (!filter) return std::unexpected(filter.error());
  // Setting the filter is what makes emit() live. A second install() fails here, before it could
  // route GLib again.
  if (!f.filter.set(std::move(*filter))) return std::unexpected(std::string("the diagnostic log is already installed"));
  route_glib_logging();
  return {};
}

// Null is replaced here because emit() calls the sink without checking it.
void set_line_sink_for_testing(LineSink sink) { facility().sink.store(sink ? sink : &write_stdout); }

void emit(Level level, std::string_view target, std::string_view message, std::source_location where) {
  Facility& f = facility();
  const Filter* filter = f.filter.peek();
  if (filter == nullptr) return;  // not installed yet
  const Event event{level, target, message, where.file_name(), where.line()};
  if (filter->enabled(target, level)) {
    // Formatted outside the lock; only the write is serialised, so lines never interleave.
    const std::string line = format_line(event, std::chrono::system_clock::now());
    std::lock_guard lock(f.write_lock);
    // The sink runs with write_lock held, so it must not emit an event that passes the filter: the
    // mutex is not recursive and the thread would wait for itself.
    f.sink.load()(line);
  }
  // Called after the lock is released, so a slow reporter does not hold up other threads' lines. A
  // reporter that logs at INFO or above from these calls would come back here without end.
  bridge(event);
}

}  // namespace kp::log
