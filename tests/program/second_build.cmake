# kp_second_build(TARGET FOLDER SETTING...): the program built a second time, in FOLDER, with the
# compiled-in settings of a test run (SETTING: -DNAME=VALUE); settings are compiled in, so an
# end-to-end suite needs a binary of its own. Same toolchain and launcher as this build; the build
# type is this build's unless a SETTING names another (a later -D wins: the Linux end-to-end
# suite asks for Release).
include(ExternalProject)

function(kp_second_build target folder)
  ExternalProject_Add(${target}
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${folder}"
    CMAKE_ARGS
      "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}"
      "-DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}"
      "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}"
      -DKESTRELPIX_BUILD_TESTS=OFF
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      ${ARGN}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target kestrelpix-installer
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
endfunction()
