# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which
# std::thread, std::mutex and std::jthread need). Everything is linked statically, so the
# binaries need no DLL beside the system's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KP_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KP_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Lets CTest and gtest_discover_tests run the test binaries through Wine when it is there.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KP_WINE wine)
  if(KP_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KP_WINE})
  endif()
endif()
