# Compiles a file's bytes into a target, read straight from the file by the assembler
# (.incbin), so a megabyte costs no more build time than a few bytes.
#
#   kp_embed_file(<target> <namespace> <function> <file>)
#
# adds to <target> a generated source that defines
#   std::span<const unsigned char> <namespace>::<function>();
# over the file's bytes. The source is rebuilt whenever the file changes. GCC and Clang on ELF
# (Linux) and PE (MinGW) targets.
function(kp_embed_file target namespace function file)
  get_filename_component(file "${file}" ABSOLUTE)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "kp_embed_file: ${file} does not exist")
  endif()
  if(file MATCHES "[\"\\\n]")
    message(FATAL_ERROR "kp_embed_file: the path ${file} has a character the assembler cannot quote")
  endif()
  string(REPLACE "::" "_" symbol "kp_embed_${namespace}_${function}")
  set(KP_EMBED_FILE "${file}")
  set(KP_EMBED_NAMESPACE "${namespace}")
  set(KP_EMBED_FUNCTION "${function}")
  set(KP_EMBED_SYMBOL "${symbol}")
  set(source "${CMAKE_CURRENT_BINARY_DIR}/embed/${symbol}.cpp")
  configure_file("${KP_EMBED_TEMPLATE}" "${source}" @ONLY)
  # The compiler's dependency scan cannot see an .incbin, so name the file here.
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${file}")
  target_sources(${target} PRIVATE "${source}")
endfunction()

set(KP_EMBED_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/embed.cpp.in")
