# nlohmann-json for a cross-build: it is header-only, so where no package for the target is found
# Debian's headers serve, reached through a folder that holds them alone (all of /usr/include
# would mix Linux headers in). MSYS2 has a package of its own.
find_package(nlohmann_json 3 QUIET)
if(NOT nlohmann_json_FOUND)
  set(KP_NLOHMANN_JSON_DIR /usr/include/nlohmann CACHE PATH "nlohmann-json headers")
  if(NOT EXISTS "${KP_NLOHMANN_JSON_DIR}/json.hpp")
    message(FATAL_ERROR "nlohmann-json headers not found in ${KP_NLOHMANN_JSON_DIR} (install nlohmann-json3-dev)")
  endif()
  set(kp_json_include "${CMAKE_BINARY_DIR}/json-include")
  file(MAKE_DIRECTORY "${kp_json_include}")
  file(CREATE_LINK "${KP_NLOHMANN_JSON_DIR}" "${kp_json_include}/nlohmann" SYMBOLIC)
  add_library(nlohmann_json INTERFACE)
  target_include_directories(nlohmann_json SYSTEM INTERFACE "${kp_json_include}")
  add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
endif()
