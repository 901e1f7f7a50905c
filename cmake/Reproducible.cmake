# What the Windows release takes from outside its sources, fixed so that the same commit gives
# the same bytes wherever and whenever it is built (paths are mapped in CMakeLists.txt):
#
# KP_SOURCE_DATE_EPOCH: the PE time stamp, in seconds since 1970: the SOURCE_DATE_EPOCH of the
#   configure's environment (scripts/build-windows sets the commit's date), else 0, never the
#   clock. The link writes none (--no-insert-timestamp); objcopy, which stamps every image it
#   writes with the time unless SOURCE_DATE_EPOCH says otherwise, is given this one
#   (src/program.cmake).
# KP_SOURCE_COMMIT: the commit the version resource names (SourceCommit), the one
#   scripts/verify-release rebuilds: KESTRELPIX_SOURCE_COMMIT when given, else the source tree's
#   own from git, "<commit>-modified" when tracked files differ from it, "unknown" outside git.

set(KP_SOURCE_DATE_EPOCH 0)
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(KP_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  # A PE time stamp is 32 bits wide.
  if(NOT KP_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$" OR KP_SOURCE_DATE_EPOCH GREATER 4294967295)
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be whole seconds since 1970 up to 4294967295, not '${KP_SOURCE_DATE_EPOCH}'")
  endif()
endif()

set(KESTRELPIX_SOURCE_COMMIT "" CACHE STRING
    "Commit named in the Windows version resource; empty: the source tree's own, from git")
set(KP_SOURCE_COMMIT "${KESTRELPIX_SOURCE_COMMIT}")
if(KP_SOURCE_COMMIT STREQUAL "")
  set(KP_SOURCE_COMMIT unknown)
  find_package(Git QUIET)
  if(GIT_FOUND)
    # Only a repository whose top is this tree: sources unpacked inside another one are not its commit.
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --show-toplevel HEAD
                    RESULT_VARIABLE kp_git_result OUTPUT_VARIABLE kp_git_out ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(kp_git_result EQUAL 0)
      string(REPLACE "\n" ";" kp_git_out "${kp_git_out}")
      list(GET kp_git_out 0 kp_git_top)
      list(GET kp_git_out 1 kp_git_head)
      file(REAL_PATH "${kp_git_top}" kp_git_top)
      file(REAL_PATH "${PROJECT_SOURCE_DIR}" kp_source_real)
      if(kp_git_top STREQUAL kp_source_real)
        set(KP_SOURCE_COMMIT "${kp_git_head}")
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" status --porcelain --untracked-files=no
                        OUTPUT_VARIABLE kp_git_changes ERROR_QUIET)
        if(NOT kp_git_changes STREQUAL "")
          string(APPEND KP_SOURCE_COMMIT "-modified")
        endif()
      endif()
    endif()
  endif()
endif()
# It is written into the resource script as it is.
if(NOT KP_SOURCE_COMMIT MATCHES "^([0-9a-f]+(-modified)?|unknown)$")
  message(FATAL_ERROR "KESTRELPIX_SOURCE_COMMIT must be a commit's hexadecimal name, not '${KP_SOURCE_COMMIT}'")
endif()
