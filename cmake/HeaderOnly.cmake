# The header-only libraries of a cross-build for Windows: nlohmann-json, and fmt in its
# header-only mode. Where no package for the target is found, Debian's headers serve, each reached
# through a folder that holds it alone (all of /usr/include would mix Linux headers in). MSYS2
# has packages of its own.
function(kp_debian_headers target folder)
  if(NOT EXISTS "${folder}")
    message(FATAL_ERROR "${target}: headers not found in ${folder} (install Debian's package of it)")
  endif()
  get_filename_component(name "${folder}" NAME)
  set(include "${CMAKE_BINARY_DIR}/header-only/${name}")
  file(MAKE_DIRECTORY "${include}")
  file(CREATE_LINK "${folder}" "${include}/${name}" SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE "${include}")
endfunction()

if(NOT TARGET nlohmann_json::nlohmann_json)
  find_package(nlohmann_json 3 QUIET)
  if(NOT nlohmann_json_FOUND)
    set(KP_NLOHMANN_JSON_DIR /usr/include/nlohmann CACHE PATH "nlohmann-json headers (nlohmann-json3-dev)")
    kp_debian_headers(nlohmann_json::nlohmann_json "${KP_NLOHMANN_JSON_DIR}")
  endif()
endif()

if(NOT TARGET fmt::fmt)
  find_package(fmt QUIET)
  if(NOT fmt_FOUND)
    set(KP_FMT_DIR /usr/include/fmt CACHE PATH "fmt headers (libfmt-dev)")
    kp_debian_headers(fmt::fmt "${KP_FMT_DIR}")
    # Nothing here formats by locale; without a fixed separator fmt's locale support would link
    # all of libstdc++'s locale facets into the Windows program.
    target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1 "FMT_STATIC_THOUSANDS_SEPARATOR=','")
  endif()
endif()
