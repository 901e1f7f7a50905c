# The program itself.
add_executable(kestrelpix-installer main.cpp)
target_link_libraries(kestrelpix-installer PRIVATE kp_startup kp_app kp_shell kp_download kp_crash kp_assets kp_warnings)
# The binary lands at the top of the build tree: build/kestrelpix-installer.
# On Windows it is a windowed program: no console window opens beside it.
set_target_properties(kestrelpix-installer PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}"
  WIN32_EXECUTABLE ON)
