# Checking builds, apart from the release flags: KESTRELPIX_SANITIZE builds every target with
# AddressSanitizer and UndefinedBehaviorSanitizer (the first fault ends the process), and
# KESTRELPIX_FUZZ (clang) adds the libFuzzer targets of fuzz/ on top. scripts/test and
# scripts/fuzz configure build folders of their own with them.
option(KESTRELPIX_SANITIZE "Build with -fsanitize=address,undefined" OFF)
option(KESTRELPIX_FUZZ "Build the libFuzzer targets of fuzz/ (clang; sanitized too)" OFF)

if(KESTRELPIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KESTRELPIX_FUZZ needs clang (libFuzzer), e.g. CXX=clang++-19")
  endif()
  set(KESTRELPIX_SANITIZE ON)
  # Coverage for the fuzzer in every library; the fuzz targets alone link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(KESTRELPIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Another compiler's new warnings must not stop a checking build; the release build keeps -Werror.
  target_compile_options(kp_warnings INTERFACE -Wno-error)
endif()
