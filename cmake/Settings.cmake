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

# The publisher pin: empty, or 64 hex digits (either case; compiled in lower case).
string(TOLOWER "${KESTRELPIX_SIGNER_SHA256}" KESTRELPIX_SIGNER_SHA256_HEX)
string(LENGTH "${KESTRELPIX_SIGNER_SHA256_HEX}" signer_pin_length)
if(NOT (signer_pin_length EQUAL 0 OR (signer_pin_length EQUAL 64 AND KESTRELPIX_SIGNER_SHA256_HEX MATCHES "^[0-9a-f]+$")))
  message(FATAL_ERROR "KESTRELPIX_SIGNER_SHA256 must be 64 hex digits, or empty: ${KESTRELPIX_SIGNER_SHA256}")
endif()

set(KESTRELPIX_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/config.hpp.in"
               "${KESTRELPIX_GENERATED_DIR}/kestrelpix/config.hpp" @ONLY)
