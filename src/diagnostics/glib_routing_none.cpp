// Builds without GLib (the Windows program and its tests): no GLib log records exist to be routed.
#include "diagnostics/glib_routing.hpp"

namespace kp::log {

void route_glib_logging() {}

}  // namespace kp::log
