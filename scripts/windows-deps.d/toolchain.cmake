# The project's mingw toolchain, with the dependency prefix searched as well.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/toolchains/mingw-w64.cmake)
list(APPEND CMAKE_FIND_ROOT_PATH $ENV{KP_WINDOWS_DEPS_PREFIX})
set(CMAKE_C_FLAGS_INIT "-D_FORTIFY_SOURCE=0")
set(CMAKE_CXX_FLAGS_INIT "-D_FORTIFY_SOURCE=0")
