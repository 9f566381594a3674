# kestrelbox_embed(<target> SOURCE_DIR <dir> [ROOT <name>] [MANIFEST <file>]
#                  [LEVEL <n>])
#
# Makes the static library <target>, linking filestore, whose one source is
# the newStaticStatic generated from <dir> (into
# ${CMAKE_CURRENT_BINARY_DIR}/<target>_static.cc). ROOT names the root record
# (default: the directory's base name). MANIFEST is the mode manifest
# (default: "<dir>.manifest" when that file exists). The file is generated
# again whenever a file or directory below <dir>, the manifest or the
# generator changes; when its content would not change it is left alone and
# nothing recompiles.
function(kestrelbox_embed target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "SOURCE_DIR;ROOT;MANIFEST;LEVEL" "")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrelbox_embed: unknown arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCE_DIR)
    message(FATAL_ERROR "kestrelbox_embed(${target}): SOURCE_DIR is required")
  endif()
  get_filename_component(src "${ARG_SOURCE_DIR}" ABSOLUTE
                         BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "(.)/+$" "\\1" src "${src}")
  if(NOT IS_DIRECTORY "${src}")
    message(FATAL_ERROR "kestrelbox_embed(${target}): not a directory: ${src}")
  endif()

  set(args "${src}")
  set(deps kestrelbox-embed)
  if(ARG_ROOT)
    list(APPEND args --root "${ARG_ROOT}")
  endif()
  if(ARG_LEVEL)
    list(APPEND args --level "${ARG_LEVEL}")
  endif()
  set(manifest "")
  if(ARG_MANIFEST)
    get_filename_component(manifest "${ARG_MANIFEST}" ABSOLUTE
                           BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  elseif(EXISTS "${src}.manifest")
    set(manifest "${src}.manifest")
  endif()
  if(manifest)
    list(APPEND args --manifest "${manifest}")
    list(APPEND deps "${manifest}")
  endif()
  file(GLOB_RECURSE tree CONFIGURE_DEPENDS LIST_DIRECTORIES true "${src}/*")
  list(APPEND deps "${src}" ${tree})

  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_static.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND kestrelbox-embed ${args} -o "${out}"
    DEPENDS ${deps}
    COMMENT "Embedding ${src} into ${target}"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_link_libraries(${target} PUBLIC filestore)
endfunction()
