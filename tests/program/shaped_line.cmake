# The shaped-line cases (shaped_line_e2e_test.py) as CTest entries that run side by side: each in
# a network namespace of its own (in_private_network), so that each has the build's one
# compiled-in release port (and the product's port) to itself, with a work folder of its own. The
# cases are long but idle: the slow jobs, the resets, the silent body, the long pause, one entry
# each.
#   kp_shaped_line_tests(NAME_PREFIX WORK_FOLDER_PREFIX PYTEST_OPTION...)
function(kp_shaped_line_tests name work)
  set(groups job "slow_after_a_fast_start" reset "test_reset" silence "silent_body" pause "long_pause")
  while(groups)
    list(POP_FRONT groups group selection)
    add_test(NAME ${name}_${group}
      COMMAND "${PROJECT_SOURCE_DIR}/tests/program/in_private_network"
        /usr/bin/python3 -B -m pytest -v "${PROJECT_SOURCE_DIR}/tests/program/shaped_line_e2e_test.py"
        -k "${selection}" --workdir "${work}-${group}" ${ARGN}
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/tests")
    set_tests_properties(${name}_${group} PROPERTIES TIMEOUT 600)
  endwhile()
endfunction()
