# Checks of the compiled-in settings that keep a release build from trusting too much or leaking
# reports. Included by Settings.cmake; also runs on its own (cmake -D... -P) for its test.
#
#   KESTRELPIX_SIGNER_SHA256  the publisher pin: 64 hex digits; empty only in a test build
#   KESTRELPIX_TEST_BUILD     ON for test, demo and benchmark builds, which sign with a test CA
#   KESTRELPIX_CRASH_DSN      plain http only to a loopback host

string(TOLOWER "${KESTRELPIX_SIGNER_SHA256}" KESTRELPIX_SIGNER_SHA256_HEX)
string(LENGTH "${KESTRELPIX_SIGNER_SHA256_HEX}" signer_pin_length)
if(NOT (signer_pin_length EQUAL 0 OR (signer_pin_length EQUAL 64 AND KESTRELPIX_SIGNER_SHA256_HEX MATCHES "^[0-9a-f]+$")))
  message(FATAL_ERROR "KESTRELPIX_SIGNER_SHA256 must be 64 hex digits, or empty: ${KESTRELPIX_SIGNER_SHA256}")
endif()
if(signer_pin_length EQUAL 0 AND NOT KESTRELPIX_TEST_BUILD)
  message(FATAL_ERROR
    "KESTRELPIX_SIGNER_SHA256 is empty: this build would start an installer signed by any publisher "
    "the system trusts. Pin the publisher with -DKESTRELPIX_SIGNER_SHA256=<hex SHA-256 of the signer's "
    "public key>, which prints: openssl x509 -in signer.pem -pubkey -noout | openssl pkey -pubin "
    "-outform DER | sha256sum. For a test, demo or benchmark build, configure with "
    "-DKESTRELPIX_TEST_BUILD=ON instead.")
endif()

# Crash reports carry the user's name and machine: never in clear beyond this machine.
if(KESTRELPIX_CRASH_DSN MATCHES "^([A-Za-z][A-Za-z0-9+.-]*)://([^/@]*@)?(\\[[^]/]*\\]|[^:/]*)")
  string(TOLOWER "${CMAKE_MATCH_1}" crash_scheme)
  string(TOLOWER "${CMAKE_MATCH_3}" crash_host)
  if(crash_scheme STREQUAL "http" AND NOT crash_host MATCHES "^(localhost|127\\.[0-9.]+|\\[::1\\])$")
    message(FATAL_ERROR
      "KESTRELPIX_CRASH_DSN sends crash reports in clear to ${crash_host}: use https, or plain http to a "
      "loopback address only")
  endif()
endif()
