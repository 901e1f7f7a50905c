# Where a cross-build for Windows finds its libraries: the static prefix that
# scripts/windows-deps builds from Debian's source packages. One variable overrides the place.
set(kp_deps_root "$ENV{KESTRELPIX_WINDOWS_DEPS_ROOT}")
if(NOT kp_deps_root)
  if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
    set(kp_deps_root "$ENV{XDG_CACHE_HOME}/kestrelpix/windows-deps")
  else()
    set(kp_deps_root "$ENV{HOME}/.cache/kestrelpix/windows-deps")
  endif()
endif()
set(KESTRELPIX_WINDOWS_DEPS "${kp_deps_root}/current"
    CACHE PATH "Prefix of the Windows libraries made by scripts/windows-deps")

set(kp_deps_pkg_config "${KESTRELPIX_WINDOWS_DEPS}/bin/x86_64-w64-mingw32-pkg-config")
if(NOT EXISTS "${kp_deps_pkg_config}")
  message(FATAL_ERROR
    "The Windows libraries are missing (no ${kp_deps_pkg_config}). "
    "Run scripts/windows-deps first, or set KESTRELPIX_WINDOWS_DEPS to the prefix it printed.")
endif()

# The prefix is keyed by the recipe's hash, so a new recipe means a new place: results that
# pkg-config gave for the old one must not be kept.
file(REAL_PATH "${KESTRELPIX_WINDOWS_DEPS}" kp_deps_resolved)
if(DEFINED KP_WINDOWS_DEPS_RESOLVED AND NOT KP_WINDOWS_DEPS_RESOLVED STREQUAL kp_deps_resolved)
  get_cmake_property(kp_cached CACHE_VARIABLES)
  foreach(name IN LISTS kp_cached)
    if(name MATCHES "^__pkg_config_checked_")
      unset(${name} CACHE)
    endif()
  endforeach()
  unset(FREEIMAGE_INCLUDE_DIR CACHE)
  unset(FREEIMAGE_LIBRARY CACHE)
  unset(fmt_DIR CACHE)
endif()
set(KP_WINDOWS_DEPS_RESOLVED "${kp_deps_resolved}" CACHE INTERNAL "")

set(PKG_CONFIG_EXECUTABLE "${kp_deps_resolved}/bin/x86_64-w64-mingw32-pkg-config" CACHE FILEPATH "" FORCE)
list(PREPEND CMAKE_FIND_ROOT_PATH "${kp_deps_resolved}")

include("${CMAKE_CURRENT_LIST_DIR}/NlohmannJson.cmake")
