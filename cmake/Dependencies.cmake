# Every library the program links, found once here so that each area's folder can use them.
# Windows: what Windows ships (Win32, Direct2D, DirectWrite, WIC, WinHTTP, WinVerifyTrust) and two
# header-only libraries, so nothing is built beforehand. Linux: Debian's packages.
find_package(Threads REQUIRED)

if(WIN32)
  include("${CMAKE_CURRENT_LIST_DIR}/HeaderOnly.cmake")
  # The system's HTTP stack: proxies, PAC, WPAD, proxy logon and revocation as the user's Windows has them.
  set(KESTRELPIX_NET_BACKEND winhttp)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET GLOBAL glib-2.0 gobject-2.0)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET GLOBAL sdl2)
# The desktop's settings beside SDL: its X events (keys for screen readers, Xft.dpi) and GIO
# (the settings portal over D-Bus, GNOME's settings).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET GLOBAL x11)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET GLOBAL cairo)
pkg_check_modules(PANGO REQUIRED IMPORTED_TARGET GLOBAL pango pangocairo)
# Screen readers: ATK objects on the accessibility bus through the AT-SPI bridge (libdbus for
# asking whether the session has that bus).
pkg_check_modules(ATK REQUIRED IMPORTED_TARGET GLOBAL atk atk-bridge-2.0 dbus-1)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
set(KESTRELPIX_NET_BACKEND curl)

# SVG drawing: librsvg where it is available, else the built-in renderer of the subset the
# program uses. The tests look for librsvg either way, to hold the built-in renderer to it.
if(NOT DEFINED CACHE{KESTRELPIX_SVG_BACKEND} OR KESTRELPIX_SVG_BACKEND STREQUAL "librsvg" OR KESTRELPIX_BUILD_TESTS)
  pkg_check_modules(RSVG QUIET IMPORTED_TARGET GLOBAL librsvg-2.0)
endif()
if(RSVG_FOUND)
  set(kp_svg_backend_default librsvg)
else()
  set(kp_svg_backend_default builtin)
endif()
set(KESTRELPIX_SVG_BACKEND "${kp_svg_backend_default}" CACHE STRING
    "SVG renderer: librsvg, or builtin (cairo, the subset the program uses)")
set_property(CACHE KESTRELPIX_SVG_BACKEND PROPERTY STRINGS librsvg builtin)
if(NOT KESTRELPIX_SVG_BACKEND MATCHES "^(librsvg|builtin)$")
  message(FATAL_ERROR "KESTRELPIX_SVG_BACKEND must be librsvg or builtin, not '${KESTRELPIX_SVG_BACKEND}'")
endif()
if(KESTRELPIX_SVG_BACKEND STREQUAL "librsvg" AND NOT RSVG_FOUND)
  message(FATAL_ERROR "KESTRELPIX_SVG_BACKEND is librsvg but pkg-config finds no librsvg-2.0 "
                      "(install librsvg2-dev, or configure with -DKESTRELPIX_SVG_BACKEND=builtin)")
endif()
message(STATUS "SVG backend: ${KESTRELPIX_SVG_BACKEND}")

# Code signatures; Windows checks them with WinVerifyTrust.
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)

# Image decoding (the window icon: a Windows icon holding a PNG image): gdk-pixbuf, which librsvg
# loads anyway; Windows decodes with WIC.
pkg_check_modules(GDKPIXBUF REQUIRED IMPORTED_TARGET GLOBAL gdk-pixbuf-2.0)
