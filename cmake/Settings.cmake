# Writes the compiled-in settings into a generated header, the one place they are read.
if(NOT KESTRELPIX_RELEASE_BASE_URL MATCHES "/$")
  message(FATAL_ERROR "KESTRELPIX_RELEASE_BASE_URL must end in /")
endif()

set(KESTRELPIX_TRUST_ANCHORS_PEM "")
if(KESTRELPIX_TRUST_ANCHORS)
  if(NOT EXISTS "${KESTRELPIX_TRUST_ANCHORS}")
    message(FATAL_ERROR "KESTRELPIX_TRUST_ANCHORS names a missing file: ${KESTRELPIX_TRUST_ANCHORS}")
  endif()
  file(READ "${KESTRELPIX_TRUST_ANCHORS}" KESTRELPIX_TRUST_ANCHORS_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTRELPIX_TRUST_ANCHORS}")
endif()

# The publisher pin (compiled in lower case) and the crash address.
include("${CMAKE_CURRENT_LIST_DIR}/SettingsChecks.cmake")

set(KESTRELPIX_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/config.hpp.in"
               "${KESTRELPIX_GENERATED_DIR}/kestrelpix/config.hpp" @ONLY)
