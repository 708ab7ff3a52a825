# Embeds files into an executable, Brotli-compressed at build time.
#
#   kelm_embed_files(<target> SYMBOL <name> [REPLACE <token> <value>]
#                    FILES </served/path> <source file> ...)
#
# Adds a generated source to <target> that defines
# `const kelm::shell::EmbeddedFileSet <name>` (see app/src/shell/embedded_files.h).
# Every REPLACE token is replaced in the file texts before compression.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(KELM_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)

if(NOT TARGET kelm_embed_files)
  add_executable(kelm_embed_files "${CMAKE_CURRENT_LIST_DIR}/embed_files.cpp")
  target_link_libraries(kelm_embed_files PRIVATE PkgConfig::KELM_BROTLI_ENC)
  # A build tool: keep it out of the runtime folder.
  set_target_properties(kelm_embed_files PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tools")
endif()

function(kelm_embed_files target)
  cmake_parse_arguments(PARSE_ARGV 1 EMBED "" "SYMBOL" "REPLACE;FILES")
  if(NOT EMBED_SYMBOL OR NOT EMBED_FILES)
    message(FATAL_ERROR "kelm_embed_files: SYMBOL and FILES are required")
  endif()
  list(LENGTH EMBED_FILES _count)
  math(EXPR _odd "${_count} % 2")
  if(_odd)
    message(FATAL_ERROR "kelm_embed_files: FILES takes pairs of served path and source file")
  endif()

  set(_args)
  set(_depends)
  while(EMBED_FILES)
    list(POP_FRONT EMBED_FILES _served _source)
    list(APPEND _args "${_served}=${_source}")
    list(APPEND _depends "${_source}")
  endwhile()
  set(_replace_args)
  while(EMBED_REPLACE)
    list(POP_FRONT EMBED_REPLACE _token _value)
    list(APPEND _replace_args --replace "${_token}" "${_value}")
  endwhile()

  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${EMBED_SYMBOL}.cpp")
  # Rewritten only when a replacement value changes, so the files are embedded again.
  set(_settings "${CMAKE_CURRENT_BINARY_DIR}/${EMBED_SYMBOL}.settings")
  file(CONFIGURE OUTPUT "${_settings}" CONTENT "${_replace_args}\n")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND kelm_embed_files --out "${_out}" --symbol "${EMBED_SYMBOL}" ${_replace_args} ${_args}
    DEPENDS kelm_embed_files "${_settings}" ${_depends}
    COMMENT "Embedding ${EMBED_SYMBOL}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()
