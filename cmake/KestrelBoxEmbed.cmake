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
#
# The generator runs on the build machine. By default it is this project's
# kestrelbox-embed target, built first. KESTRELBOX_EMBED_EXECUTABLE names a
# kestrelbox-embed built elsewhere instead; a cross build, whose own
# kestrelbox-embed cannot run here, must set it to one built for the build
# machine (the aarch64 preset takes build/bin/kestrelbox-embed from the
# default preset's build). The generated files are the same either way.
set(KESTRELBOX_EMBED_EXECUTABLE "" CACHE FILEPATH
    "kestrelbox-embed for the build machine; empty: build and run this project's own")
if(KESTRELBOX_EMBED_EXECUTABLE)
  if(NOT EXISTS "${KESTRELBOX_EMBED_EXECUTABLE}" OR IS_DIRECTORY "${KESTRELBOX_EMBED_EXECUTABLE}")
    message(FATAL_ERROR "KESTRELBOX_EMBED_EXECUTABLE: no such file: ${KESTRELBOX_EMBED_EXECUTABLE} "
            "(build it first, e.g. cmake --preset default && cmake --build --preset default --target kestrelbox-embed)")
  endif()
elseif(CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "A cross build cannot run its own kestrelbox-embed: set KESTRELBOX_EMBED_EXECUTABLE "
          "to one built for this machine (cmake --preset default && cmake --build --preset default "
          "--target kestrelbox-embed, then -DKESTRELBOX_EMBED_EXECUTABLE=<source>/build/bin/kestrelbox-embed)")
endif()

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
  if(KESTRELBOX_EMBED_EXECUTABLE)
    set(generator "${KESTRELBOX_EMBED_EXECUTABLE}")
  else()
    set(generator kestrelbox-embed)
  endif()
  set(deps "${generator}")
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
    COMMAND "${generator}" ${args} -o "${out}"
    DEPENDS ${deps}
    COMMENT "Embedding ${src} into ${target}"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_link_libraries(${target} PUBLIC filestore)
endfunction()
