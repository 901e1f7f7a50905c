// How a crash handler writes its report: numbers and sections formatted into a raw sink with
// neither allocation nor locks, so that it works in a process that has just crashed. The
// format is the one event_from_crash_report reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kp::crash {

// `Sink` is called as sink(const char* data, std::size_t size) and writes every byte it can.
template <class Sink>
struct ReportWriter {
  Sink sink;

  void bytes(const char* data, std::size_t size) const { sink(data, size); }
  void text(const char* value) const { bytes(value, std::strlen(value)); }

  static std::size_t format_unsigned(char* out, std::uint64_t value, unsigned base) {
    char digits[24];
    std::size_t count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    for (std::size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    return count;
  }
  void number(std::int64_t value) const {
    char out[24];
    std::size_t at = 0;
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
      out[at++] = '-';
      magnitude = 0 - magnitude;
    }
    at += format_unsigned(out + at, magnitude, 10);
    bytes(out, at);
  }
  void hex(std::uint64_t value) const {
    char out[24] = {'0', 'x'};
    bytes(out, 2 + format_unsigned(out + 2, value, 16));
  }

  // "key value\n" lines.
  void line(const char* key, std::int64_t value) const {
    text(key);
    text(" ");
    number(value);
    text("\n");
  }
  void hex_line(const char* key, std::uint64_t value) const {
    text(key);
    text(" ");
    hex(value);
    text("\n");
  }

  // "name length\n" then the bytes and a line break.
  void section(const char* name, const char* data, std::size_t size) const {
    text(name);
    text(" ");
    number(static_cast<std::int64_t>(size));
    text("\n");
    bytes(data, size);
    text("\n");
  }
  void section(const char* name, const char* value) const { section(name, value, std::strlen(value)); }
  void section(const char* name, std::uint64_t value) const {
    char digits[24];
    section(name, digits, format_unsigned(digits, value, 10));
  }

  // The thread's frames, innermost first: "frames 0x1 0x2 ...\n".
  void frames(const std::uintptr_t* addresses, std::size_t count) const {
    text("frames ");
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) text(" ");
      hex(addresses[i]);
    }
    text("\n");
  }

  // "time <seconds> <microseconds>\n", since 1970 in UTC.
  void time(std::int64_t seconds, std::int64_t microseconds) const {
    text("time ");
    number(seconds);
    text(" ");
    number(microseconds);
    text("\n");
  }

  // What every report carries after the crash itself: the uncaught exception when one was
  // recorded (type null when none), the client's fixed part, the crashing thread's scope when
  // it has one, and the modules listed at install time.
  void context(const char* exception_type, const char* exception_value, std::string_view base,
               const std::string* scope, std::string_view images) const {
    if (exception_type != nullptr) {
      section("exception_type", exception_type);
      section("exception_value", exception_value);
    }
    section("base", base.data(), base.size());
    if (scope != nullptr) section("scope", scope->data(), scope->size());
    section("images", images.data(), images.size());
  }
};

template <class Sink>
ReportWriter(Sink) -> ReportWriter<Sink>;

}  // namespace kp::crash
