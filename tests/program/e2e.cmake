# The end-to-end suite runs the real program, built a second time with loopback addresses and a
# test CA compiled in (settings are compiled in, so the test needs its own binary).
include("${CMAKE_CURRENT_LIST_DIR}/second_build.cmake")

set(KP_E2E_RELEASE_PORT 47811)
set(KP_E2E_PKI "${CMAKE_BINARY_DIR}/e2e-pki")
execute_process(COMMAND /usr/bin/python3 "${PROJECT_SOURCE_DIR}/tests/harness/pki.py" signing-ca "${KP_E2E_PKI}"
                RESULT_VARIABLE pki_result)
if(NOT pki_result EQUAL 0)
  message(FATAL_ERROR "could not make the end-to-end test certificates")
endif()

kp_second_build(e2e_program "${CMAKE_BINARY_DIR}/e2e-program"
  -DKESTRELPIX_TEST_BUILD=ON
  -DCMAKE_BUILD_TYPE=Release  # the release configuration: what users run is what is tested
  -DKESTRELPIX_SVG_BACKEND=${KESTRELPIX_SVG_BACKEND}
  "-DKESTRELPIX_RELEASE_BASE_URL=http://127.0.0.1:${KP_E2E_RELEASE_PORT}/release/"
  "-DKESTRELPIX_CRASH_DSN=http://0123456789abcdef0123456789abcdef@127.0.0.1:${KP_E2E_RELEASE_PORT}/13"
  "-DKESTRELPIX_TRUST_ANCHORS=${KP_E2E_PKI}/ca.pem")

# pytest names each case as it passes or fails (-v); a failed case shows its programs' logs.
# In a network namespace of its own (in_private_network), so its fixed loopback ports meet no other
# suite's on the machine.
add_test(NAME program_end_to_end
  COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/in_private_network" /usr/bin/python3 -B -m pytest -v "${CMAKE_CURRENT_SOURCE_DIR}/e2e_test.py"
    "${CMAKE_CURRENT_SOURCE_DIR}/atspi_e2e_test.py"
    "${CMAKE_CURRENT_SOURCE_DIR}/look_e2e_test.py"
    --binary "${CMAKE_BINARY_DIR}/e2e-program/kestrelpix-installer"
    --release-port ${KP_E2E_RELEASE_PORT}
    --pki "${KP_E2E_PKI}"
    --workdir "${CMAKE_BINARY_DIR}/e2e-work"
  WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
# It uses the fixed product port and the release port, like the lookup suites.
set_tests_properties(program_end_to_end PROPERTIES RESOURCE_LOCK product_port TIMEOUT 600)

# What a real screen reader says: Orca in a private desktop session of its own user (its own
# Xvfb, window manager, buses and speech), the same program, with a network of its own too.
add_test(NAME program_orca
  COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/in_private_network" /usr/bin/python3 -B -m pytest -v "${CMAKE_CURRENT_SOURCE_DIR}/orca_e2e_test.py"
    --binary "${CMAKE_BINARY_DIR}/e2e-program/kestrelpix-installer"
    --release-port ${KP_E2E_RELEASE_PORT}
    --pki "${KP_E2E_PKI}"
    --workdir "${CMAKE_BINARY_DIR}/orca-work"
  WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
set_tests_properties(program_orca PROPERTIES TIMEOUT 600)

include("${CMAKE_CURRENT_LIST_DIR}/shaped_line.cmake")
kp_shaped_line_tests(program_shaped_line "${CMAKE_BINARY_DIR}/shaped-line-work"
  --binary "${CMAKE_BINARY_DIR}/e2e-program/kestrelpix-installer"
  --release-port ${KP_E2E_RELEASE_PORT}
  --pki "${KP_E2E_PKI}")
