/*
 * Finds out whether the desktop wants high contrast, follows later changes to that, and works out
 * the display scale. Each reading asks the settings portal over D-Bus first and turns to GSettings
 * only if the portal gives no contrast value; a dark or light preference then picks one of two
 * fixed palettes. The watch runs the same reading on its own thread, once at the start and again
 * after each signal, and shares its State with the thread that created it. The scale is separate:
 * it is computed only from the two strings passed in.
 */
#include "shell/linux/desktop_look.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "diagnostics/log.hpp"

namespace kp::shell::linux_desktop {

namespace {

constexpr std::string_view target = "kestrelpix_installer::shell";

// Splits 0xRRGGBB into opaque float channels: 0x1AEBFF gives 26/255, 235/255 and 1.
Color rgb(unsigned value) {
  return {static_cast<float>((value >> 16) & 0xFFU) / 255.0F, static_cast<float>((value >> 8) & 0xFFU) / 255.0F,
          static_cast<float>(value & 0xFFU) / 255.0F, 1.0F};
}

// A portal's setting: Read answers a variant that may hold another one.
std::optional<std::uint32_t> portal_setting(GDBusConnection* bus, const char* key) {
  GError* error = nullptr;
  // Blocks for at most 1000 ms and does not start a portal that isn't running. Naming the reply
  // type "(v)" turns a reply of another shape into an error, so the unpacking below can rely on
  // it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", key), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  if (reply == nullptr) {
    log::debug(target, std::string("no settings portal answer for ") + key + ": " + error->message);
    g_error_free(error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Peels off however many variant layers there are. Each inner value comes with its own
  // reference, so the outer one is released before moving inwards.
  while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<std::uint32_t> out;
  // A value of another type counts as no answer, which lets the caller fall back.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// An empty field means the source gave no answer, which differs from false: only an empty one lets
// another source decide.
struct Appearance {
  std::optional<bool> high_contrast, dark;
};

// The session's bus, or nothing: only a bus the session names, since asking for one without it
// would start a bus of its own.
GDBusConnection* session_bus() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return nullptr;
  GError* error = nullptr;
  // The connection comes with a reference that the caller must release.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) g_error_free(error);
  return bus;
}

Appearance from_portal() {
  Appearance found;
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return found;
  // Any number other than 1 still counts as an answer, so a portal contrast of 0 means "off" and
  // keeps GNOME's settings from being asked.
  if (auto contrast = portal_setting(bus, "contrast")) found.high_contrast = *contrast == 1;
  if (auto scheme = portal_setting(bus, "color-scheme")) found.dark = *scheme == 1;
  g_object_unref(bus);
  return found;
}

// The schema where it is installed; nothing where it is not (using a missing schema would end
// the process).
GSettingsSchema* installed_schema(const char* schema_id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // TRUE also searches the parent sources. The schema found carries a reference that the caller
  // releases.
  return source != nullptr ? g_settings_schema_source_lookup(source, schema_id, TRUE) : nullptr;
}

constexpr const char* watched_schemas[] = {"org.gnome.desktop.a11y.interface", "org.gnome.desktop.interface"};

// A GSettings key where its schema is installed.
template <class Read>
auto gsetting(const char* schema_id, const char* key, Read read) -> std::optional<decltype(read(nullptr, key))> {
  // Empty when the schema or the key is missing. The key is checked before reading because
  // GSettings aborts the program on an unknown key, just as it does on an unknown schema. The
  // read(nullptr, key) in the types is never run; it only names the result type.
  GSettingsSchema* schema = installed_schema(schema_id);
  if (schema == nullptr) return std::nullopt;
  std::optional<decltype(read(nullptr, key))> out;
  if (g_settings_schema_has_key(schema, key)) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    out = read(settings, key);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return out;
}

std::string string_setting(GSettings* settings, const char* key) {
  gchar* value = g_settings_get_string(settings, key);
  std::string out = value != nullptr ? value : "";
  g_free(value);
  return out;
}

Appearance from_gnome() {
  Appearance found;
  found.high_contrast =
      gsetting("org.gnome.desktop.a11y.interface", "high-contrast",
               [](GSettings* settings, const char* key) { return g_settings_get_boolean(settings, key) != FALSE; });
  const std::optional<std::string> theme = gsetting("org.gnome.desktop.interface", "gtk-theme", string_setting);
  const std::optional<std::string> scheme = gsetting("org.gnome.desktop.interface", "color-scheme", string_setting);
  // A high-contrast theme turns the setting on even where the key is false or missing.
  // "HighContrastInverse" matches both tests and so gives high contrast and dark; with any other
  // theme, color-scheme decides dark.
  if (theme && theme->starts_with("HighContrast")) found.high_contrast = true;
  if (theme && *theme == "HighContrastInverse") found.dark = true;
  if (!found.dark && scheme) found.dark = *scheme == "prefer-dark";
  return found;
}

}  // namespace

SystemColors high_contrast_colors(bool dark) {
  if (dark) {
    return {.window = rgb(0x000000), .window_text = rgb(0xFFFFFF), .button_face = rgb(0x000000),
            .button_text = rgb(0xFFFFFF), .highlight = rgb(0x1AEBFF), .highlight_text = rgb(0x000000),
            .hot_light = rgb(0xFFFF00)};
  }
  return {.window = rgb(0xFFFFFF), .window_text = rgb(0x000000), .button_face = rgb(0xFFFFFF),
          .button_text = rgb(0x000000), .highlight = rgb(0x37006E), .highlight_text = rgb(0xFFFFFF),
          .hot_light = rgb(0x00009F)};
}

std::optional<SystemColors> desktop_high_contrast() {
  const Appearance portal = from_portal();
  // Skips GSettings when the portal has settled the contrast. Darkness then rests on the portal
  // alone: contrast 1 with no color-scheme answer gives the light palette.
  const Appearance gnome = portal.high_contrast ? Appearance{} : from_gnome();
  const bool on = portal.high_contrast.value_or(gnome.high_contrast.value_or(false));
  if (!on) return std::nullopt;
  // GNOME's high contrast is dark text on light unless the desktop prefers dark.
  const bool dark = portal.dark.value_or(gnome.dark.value_or(false));
  log::debug(target, std::string("high contrast on, ") + (dark ? "dark" : "light"));
  return high_contrast_colors(dark);
}

// Shared by the watch and its thread. `changed` is set before the thread starts, and `initial` is
// written before `started` is fulfilled, so neither needs a lock.
struct HighContrastWatch::State {
  std::function<void(std::optional<SystemColors>)> changed;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  std::optional<SystemColors> initial;
  std::promise<void> started;

  // Reads everything afresh instead of using the signal's payload, so one signal may cost several
  // blocking D-Bus calls. Any key of the watched schemas can lead here, so `changed` may receive
  // the same answer twice running.
  static void on_change(State* self) { self->changed(desktop_high_contrast()); }

  void run() {
    // Must come before the settings objects and the subscription are created: GLib delivers their
    // signals to the context that is the thread's default at that moment.
    g_main_context_push_thread_default(context);
    // Signals of both arrive in this thread's context, where they were asked for.
    std::vector<GSettings*> settings;
    for (const char* id : watched_schemas) {
      if (GSettingsSchema* schema = installed_schema(id); schema != nullptr) {
        GSettings* watched = g_settings_new_full(schema, nullptr, nullptr);
        // The swapped form passes `this` as the handler's first argument. The object must stay
        // referenced for its signal to keep coming, hence the vector.
        g_signal_connect_swapped(watched, "changed", G_CALLBACK(+[](State* self) { on_change(self); }), this);
        settings.push_back(watched);
        g_settings_schema_unref(schema);
      }
    }
    GDBusConnection* bus = session_bus();
    guint subscription = 0;
    if (bus != nullptr) {
      subscription = g_dbus_connection_signal_subscribe(
          bus, nullptr, "org.freedesktop.portal.Settings", "SettingChanged", "/org/freedesktop/portal/desktop",
          "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
            on_change(static_cast<State*>(self));
          },
          this, nullptr);
    }
    // Read after subscribing, so a change made during the read is queued on the context and
    // handled once the loop runs, not lost.
    initial = desktop_high_contrast();
    started.set_value();
    g_main_loop_run(loop);
    if (bus != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      g_object_unref(bus);
    }
    for (GSettings* watched : settings) g_object_unref(watched);
    // Runs whatever is still queued, without waiting for more, before the thread gives up the
    // context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

// Returns only once the first reading is done, so initial() is ready at once; slow D-Bus answers
// delay the constructor too.
HighContrastWatch::HighContrastWatch(std::function<void(std::optional<SystemColors>)> changed) : state_(std::make_unique<State>()) {
  state_->changed = std::move(changed);
  std::future<void> started = state_->started.get_future();
  // The thread borrows the State by raw pointer, which holds because the destructor joins it
  // before the State goes away.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
  started.wait();
}

const std::optional<SystemColors>& HighContrastWatch::initial() const { return state_->initial; }

// Waits for a `changed` call in progress to finish. It must not run from inside `changed`, where
// the thread would be joining itself.
HighContrastWatch::~HighContrastWatch() {
  // Queued, so that a loop that has not begun yet ends as soon as it begins.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop, nullptr);
  g_source_attach(quit, state_->context);
  g_source_unref(quit);
  // The loop and context are released only after the join, since the thread uses both until it
  // ends.
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

float display_scale(const char* gdk_scale, std::string_view resources) {
  const auto within = [](float scale) { return std::clamp(scale, 1.0F, 4.0F); };
  if (gdk_scale != nullptr && *gdk_scale != '\0') {
    const std::string_view text(gdk_scale);
    int whole = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), whole);
    // The whole string must be a number: "2" gives 2 and "8" is held to 4, while "1.5" stops at
    // the dot and falls through to the X resources.
    if (error == std::errc() && end == text.data() + text.size() && whole >= 1) return within(static_cast<float>(whole));
  }
  // "Xft.dpi:\t192" on a line of its own.
  for (std::size_t start = 0; start < resources.size();) {
    // With no newline left, find() returns npos and min() makes that the end of the text; `start`
    // then lands past the end and the loop stops.
    const std::size_t end = std::min(resources.find('\n', start), resources.size());
    std::string_view line = resources.substr(start, end - start);
    start = end + 1;
    constexpr std::string_view name = "Xft.dpi:";
    if (!line.starts_with(name)) continue;
    line.remove_prefix(name.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // A whole number of dots per inch; a fraction after it ("96.0") changes nothing that matters.
    int dpi = 0;
    const auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), dpi);
    // 192 gives 2, 120 gives 1.25, and 72 gives 0.75, which is raised to 1. A line without a
    // usable number is passed over and the search goes on.
    if (error == std::errc() && stop != line.data() && dpi > 0) return within(static_cast<float>(dpi) / 96.0F);
  }
  return 1.0F;
}

}  // namespace kp::shell::linux_desktop
