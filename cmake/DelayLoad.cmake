# Windows program: the system DLLs that are not KnownDLLs are delay-loaded. A DLL named in the
# import table is looked for in the program's own folder first (usually Downloads, where anyone
# can drop one); a delay-loaded one is loaded at its first call, after the program's entry has
# restricted loading to the system folder (SetDefaultDllDirectories).
#
# kp_delay_load(target dll...) builds a delay-import library for each DLL from mingw-w64's import
# library (its functions; a delay-loaded DLL's data cannot be imported) and puts them first in
# the target's library path, so every -l<dll> on the link line, ours or a library's, takes them.
function(kp_delay_load target)
  set(dir "${CMAKE_BINARY_DIR}/delay-load")
  file(MAKE_DIRECTORY "${dir}")
  # The binutils beside the compiler: x86_64-w64-mingw32-gcc-posix gives x86_64-w64-mingw32-dlltool.
  string(REGEX REPLACE "(gcc|cc)(-posix)?(\\.exe)?$" "" tool_prefix "${CMAKE_C_COMPILER}")
  find_program(KP_DLLTOOL NAMES "${tool_prefix}dlltool" dlltool REQUIRED)
  find_program(KP_NM NAMES "${tool_prefix}nm" nm REQUIRED)
  foreach(dll IN LISTS ARGN)
    execute_process(COMMAND "${CMAKE_C_COMPILER}" -print-file-name=lib${dll}.a
                    OUTPUT_VARIABLE import_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${import_lib}" OR NOT EXISTS "${import_lib}")
      continue()  # not a library this toolchain has: nothing can link it
    endif()
    set(delay_lib "${dir}/lib${dll}.a")
    # Made again when the import library or the way it is made (this file) changed.
    if(EXISTS "${delay_lib}" AND NOT "${import_lib}" IS_NEWER_THAN "${delay_lib}"
       AND NOT "${CMAKE_CURRENT_FUNCTION_LIST_FILE}" IS_NEWER_THAN "${delay_lib}")
      continue()
    endif()
    execute_process(COMMAND "${KP_NM}" --defined-only "${import_lib}" OUTPUT_VARIABLE symbols
                    COMMAND_ERROR_IS_FATAL ANY)
    # A function has its code stub (T name) beside its address slot (I __imp_name).
    string(REGEX MATCHALL "[0-9a-f]+ I __imp_[A-Za-z0-9_@?$]+" slots "${symbols}")
    set(def "LIBRARY ${dll}.dll\nEXPORTS\n")
    foreach(slot IN LISTS slots)
      string(REGEX REPLACE ".* I __imp_" "" name "${slot}")
      string(FIND "${symbols}" " T ${name}\n" code)
      if(NOT code EQUAL -1)
        string(APPEND def "${name}\n")
      endif()
    endforeach()
    file(WRITE "${dir}/${dll}.def" "${def}")
    # dlltool names the library's symbols after the output's path and its members after a
    # temporary prefix with its process id: a bare name and a fixed prefix keep both, and so the
    # program's symbols and map, the same from any build folder.
    execute_process(COMMAND "${KP_DLLTOOL}" --input-def "${dll}.def" --dllname "${dll}.dll"
                            --output-delaylib "lib${dll}.a" --temp-prefix "kp_${dll}"
                    WORKING_DIRECTORY "${dir}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  target_link_directories(${target} BEFORE PRIVATE "${dir}")
endfunction()
