# The Windows suites, built with the program's own libraries. Each test binary is a CTest entry run
# by pytest (tests/wine_gtest_test.py: a fresh Wine prefix on an Xvfb display of its own, the
# signed fixture programs, each case in a Wine process of its own), as the Linux build runs its
# end-to-end suite.

# GoogleTest from Debian's sources (package googletest), built with this compiler; a native
# MSYS2 build uses its installed GoogleTest package instead.
set(KP_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
if(EXISTS "${KP_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory("${KP_GOOGLETEST_SOURCE_DIR}" googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()

# kp_wine_gtest(TARGET [DISPLAY]): the test binary TARGET as one CTest entry, its cases run under
# Wine by pytest. Every run makes its own prefix and display, so the entries run side by side.
function(kp_wine_gtest target)
  add_test(NAME ${target}
    COMMAND /usr/bin/python3 -B -m pytest -v "${PROJECT_SOURCE_DIR}/tests/wine_gtest_test.py"
      --gtest-exe "$<TARGET_FILE:${target}>"
      --fixture-programs "$<TARGET_FILE:exit_with_3>" "$<TARGET_FILE:crash_probe>"
      --workdir "${CMAKE_CURRENT_BINARY_DIR}/${target}-work"
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/tests")
  set_tests_properties(${target} PROPERTIES TIMEOUT 1200)
  add_dependencies(${target} exit_with_3 crash_probe)
endfunction()

# Scratch folders, fixtures and environment variables of the Windows tests (a header).
add_library(kp_win32_test_support INTERFACE)
target_include_directories(kp_win32_test_support INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(kp_win32_test_support INTERFACE kp_diagnostics GTest::gtest)

foreach(area platform net crash shell/win32 program)
  add_subdirectory(${area})
endforeach()
