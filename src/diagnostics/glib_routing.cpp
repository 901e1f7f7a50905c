/*
 * Turns each GLib log record into one emit() call: the severity bits become a Level, the
 * GLIB_DOMAIN field the target and the MESSAGE field the text. Once route_glib_logging() has
 * registered the writer, GLib calls it for each structured record.
 */
#include "diagnostics/glib_routing.hpp"

#include <glib.h>

#include <mutex>
#include <string>
#include <string_view>

#include "diagnostics/log.hpp"

namespace kp::log {
namespace {

Level level_of(GLogLevelFlags flags) {
  // Tested from most to least severe, so a record with several level bits takes the gravest.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  // GLib marks a null-terminated string with a negative length; otherwise length is a byte count
  // and no terminator is needed.
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_to_facility(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") {
      if (auto text = field_text(fields[i]); !text.empty()) domain = text;
    } else if (key == "MESSAGE") {
      message = field_text(fields[i]);
    }
  }
  emit(level_of(flags), domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_logging() {
  // GLib takes a writer once per process and aborts on a second one.
  static std::once_flag routed;
  std::call_once(routed, [] { g_log_set_writer_func(&write_to_facility, nullptr, nullptr); });
}

}  // namespace kp::log
