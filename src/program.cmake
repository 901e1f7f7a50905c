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
    OBJECT_DEPENDS "${PROJECT_SOURCE_DIR}/assets/program.ico;${kp_manifest}")

  # Safe DLL loading: the import table names KnownDLLs only (scripts/windows-known-dlls.txt,
  # checked by scripts/windows-imports) and every other system DLL the program links is
  # delay-loaded, after the entry point below has limited loading to the system folder.
  include("${PROJECT_SOURCE_DIR}/cmake/DelayLoad.cmake")
  kp_delay_load(kestrelpix-installer crypt32 oleacc winhttp wintrust)
  target_sources(kestrelpix-installer PRIVATE platform/process_entry_win32.cpp)
  target_link_options(kestrelpix-installer PRIVATE -Wl,-e,kp_process_entry)

  # Size: unused functions and data are dropped, and a map says who contributes what.
  target_link_options(kestrelpix-installer PRIVATE -Wl,--gc-sections -Wl,--exclude-all-symbols
                      "-Wl,-Map=${CMAKE_BINARY_DIR}/kestrelpix-installer.map")
  # The map names the build tree's archives by their absolute paths: relative ones make it the
  # same from any folder.
  add_custom_command(TARGET kestrelpix-installer POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DKP_MAP=${CMAKE_BINARY_DIR}/kestrelpix-installer.map"
            "-DKP_PREFIX=${CMAKE_BINARY_DIR}/" -P "${PROJECT_SOURCE_DIR}/cmake/RelativeMap.cmake"
    VERBATIM)

  # The release configuration (MinSizeRel, with debug information) ships stripped: the debug
  # information goes into kestrelpix-installer.debug beside it, which the program names (a
  # .gnu_debuglink section with the file's CRC) and which turns a crash report's addresses into
  # functions and lines; the build id (the CodeView record) that reports carry stays in the
  # program. Every link strips afresh, so a stripped or signed file is never stripped again.
  # objcopy stamps each image it writes: with the release's time stamp, never the clock
  # (cmake/Reproducible.cmake), and it sets the PE checksum from the content.
  if(CMAKE_BUILD_TYPE STREQUAL "MinSizeRel")
    find_program(KP_OBJCOPY NAMES ${KP_MINGW_TRIPLE}-objcopy objcopy REQUIRED)
    set(kp_objcopy "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${KP_SOURCE_DATE_EPOCH}" "${KP_OBJCOPY}")
    add_custom_command(TARGET kestrelpix-installer POST_BUILD
      COMMAND ${kp_objcopy} --only-keep-debug kestrelpix-installer.exe kestrelpix-installer.debug
      COMMAND ${kp_objcopy} --strip-all kestrelpix-installer.exe
      COMMAND ${kp_objcopy} --add-gnu-debuglink=kestrelpix-installer.debug kestrelpix-installer.exe
      WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
      VERBATIM)
  endif()
endif()
