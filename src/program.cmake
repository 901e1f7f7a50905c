# The program itself.
add_executable(kestrelpix-installer main.cpp)
target_link_libraries(kestrelpix-installer PRIVATE kp_startup kp_app kp_shell kp_download kp_crash kp_assets kp_warnings)
# The binary lands at the top of the build tree: build/kestrelpix-installer.
# On Windows it is a windowed program: no console window opens beside it.
set_target_properties(kestrelpix-installer PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}"
  WIN32_EXECUTABLE ON)

if(WIN32)
  # The manifest (rights, display scale, long paths, UTF-8, the Windows versions it knows), the
  # icon the shell and the taskbar show for the file, and the version the file's properties show.
  set(kp_manifest "${CMAKE_CURRENT_BINARY_DIR}/program.manifest")
  configure_file("${CMAKE_CURRENT_SOURCE_DIR}/program.manifest.in" "${kp_manifest}" @ONLY)
  configure_file("${CMAKE_CURRENT_SOURCE_DIR}/program.rc.in" "${CMAKE_CURRENT_BINARY_DIR}/program.rc" @ONLY)
  target_sources(kestrelpix-installer PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/program.rc")
  set_property(SOURCE "${CMAKE_CURRENT_BINARY_DIR}/program.rc" APPEND PROPERTY
    OBJECT_DEPENDS "${PROJECT_SOURCE_DIR}/assets/icon.ico;${kp_manifest}")
endif()
