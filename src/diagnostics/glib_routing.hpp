// Feeds GLib's structured log (used by pango, librsvg and gdk-pixbuf) into our log facility.
#pragma once

namespace kp::log {

// Installs GLib's log writer once; its records arrive with the log domain as target.
void route_glib_logging();

}  // namespace kp::log
