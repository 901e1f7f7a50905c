# Runs cmake/SettingsChecks.cmake once per case, as a configure would, and checks which settings
# it refuses. Run with: cmake -DKP_SOURCE_DIR=<repository> -P settings_checks_test.cmake
set(pin "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
set(dsn "https://key@crash.example.com/13")
# name | pin | test build | crash address | expected: "ok" or a part of the message
set(cases
  "pinned release build|${pin}|OFF|${dsn}|ok"
  "unpinned release build|-|OFF|${dsn}|KESTRELPIX_TEST_BUILD=ON"
  "unpinned test build|-|ON|${dsn}|ok"
  "pin not hex|zz${pin}|ON|${dsn}|64 hex digits"
  "crash reports in clear to a remote host|${pin}|OFF|http://key@crash.example.com/13|in clear"
  "crash reports in clear, even in a test build|-|ON|http://key@10.0.0.5:9000/13|in clear"
  "crash reports in clear to loopback|-|ON|http://key@127.0.0.1:47811/13|ok"
  "crash reports in clear to localhost|-|ON|HTTP://key@LOCALHOST/13|ok"
  "crash reports in clear to IPv6 loopback|-|ON|http://key@[::1]:80/13|ok"
  "a host that only starts like loopback|-|ON|http://key@127.0.0.1.example.com/13|in clear")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 case_pin)
  list(GET fields 2 test_build)
  list(GET fields 3 case_dsn)
  list(GET fields 4 expected)
  if(case_pin STREQUAL "-")
    set(case_pin "")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DKESTRELPIX_SIGNER_SHA256=${case_pin}" "-DKESTRELPIX_TEST_BUILD=${test_build}"
            "-DKESTRELPIX_CRASH_DSN=${case_dsn}" -P "${KP_SOURCE_DIR}/cmake/SettingsChecks.cmake"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(expected STREQUAL "ok")
    if(NOT result EQUAL 0)
      message(SEND_ERROR "${name}: refused: ${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(result EQUAL 0)
    message(SEND_ERROR "${name}: accepted")
    math(EXPR failures "${failures} + 1")
  else()
    string(FIND "${err}" "${expected}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: refused without \"${expected}\": ${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
