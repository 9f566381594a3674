# kestrelbox_embed(<target> SOURCE_DIR <dir> [ROOT <name>] [MANIFEST <file>]
#                  [LEVEL <n>] [EPOCH <seconds>|NONE] [PARTS <n>]
#                  [MAX_LITERAL <bytes>] [MAX_BLOCK <bytes>]
#                  [REQUIRE_DIR <name>] [CACHE <launcher name>]
#                  [LAUNCH open|wait|exec] [CLEAN] [KEEP_TIMES]
#                  [COPY_OUTSIDE_LINKS])
#
# Makes the static library <target>, whose sources are the records,
# PayloadRoot and PayloadCache generated from <dir> (into
# ${CMAKE_CURRENT_BINARY_DIR}/<target>_static.cc) and the parts holding the
# file contents (<target>_static.1.cc, ...), which compile in parallel; they
# include records/records.h alone, and <target> links nothing of the store.
# A launcher links <target>. Also makes the static library <target>_store,
# which holds filestore::newStaticStatic (generated into <target>_store.cc)
# and links <target> and the store (filestore): a program that reads the
# payload through the store links <target>_store instead.
# PARTS fixes their number; by default it is chosen when the build is
# configured, by the rule the generator's --parts auto follows
# (_kestrelbox_embed_parts_rule below), from the bytes of the tree's regular
# files then (the generator refuses a tree that has grown so much since
# that a part would pass its --max-unit; configure again then). MAX_LITERAL
# is the generator's --max-literal,
# the longest text of one content literal; MAX_BLOCK its --max-block, the
# most bytes of a file compressed as one gzip member. REQUIRE_DIR makes the generator
# refuse a tree without that directory at its root (a launcher's payload
# needs App.app). CACHE makes the payload a cached launcher's (the
# generator's --cache, with --cache-name <launcher name>): the launcher keeps
# the tree in the user's cache, in kestrelbox/<launcher name>/<key>, and
# uses it again at later starts (see doc/cache.md). LAUNCH and CLEAN are the
# generator's --launch and --clean, how the launcher hands its tree over
# (open by default); an unknown LAUNCH, CLEAN with open and CLEAN with CACHE
# stop the configuration with one line, as the generator would refuse them.
# KEEP_TIMES is its --keep-times: the launcher gives every entry it writes
# its recorded modification time (and a cached tree's times are checked).
# COPY_OUTSIDE_LINKS is
# the generator's --copy-outside-links: a symbolic link whose target is
# absolute or leads out of the tree is replaced by what it leads to, a
# file or a directory (see doc/tree_rules.md); the carried files are in the
# depfile like the tree's own, and counted, with every link followed, when
# the parts are chosen.
# ROOT names the root record
# (default: the directory's base name). MANIFEST is the mode manifest
# (default: "<dir>.manifest" when that file exists). EPOCH fixes the
# SOURCE_DATE_EPOCH the generator sees, whatever the build's environment
# holds: those seconds, or NONE for none (times from the files); without
# it the generator takes SOURCE_DATE_EPOCH from the build's environment.
# The file is generated again whenever a file or directory below <dir> is
# changed, added or removed or changes its mode (a step at every build
# compares the modes, KestrelBoxModes.cmake), or the manifest or the
# generator changes: the
# generator writes a depfile (<target>_static.d) naming every path it read,
# which the build tool reads back (Ninja and the Makefile generators), so any
# name the file system allows works; see doc/tree_rules.md for what each
# build tool makes of it. When the content would not change the file is left alone and
# nothing recompiles.
#
# On ELF platforms, whatever links <target> is linked with a script
# (<target>_payload.ld beside the generated files) that puts the payload's
# texts after everything else, in a read-only segment of their own, so that a
# payload of any size links in the default code model with GCC and clang.
# It augments the linker's default script (GNU ld and lld).
#
# The generator runs on the build machine. By default it is the
# kestrelbox-embed target (this project's own, or the installed one).
# KESTRELBOX_EMBED_EXECUTABLE names a kestrelbox-embed built elsewhere
# instead; a cross build, whose own kestrelbox-embed cannot run here, must
# set it to one built for the build machine (the aarch64 preset takes
# build/bin/kestrelbox-embed from the default preset's build). The
# generated files are the same either way.
#
# The depfile's paths are absolute and CMake rewrites it for Ninja (policy
# CMP0116, recorded with the function below whatever the including project
# asks for).
cmake_policy(SET CMP0116 NEW)
set(KESTRELBOX_EMBED_EXECUTABLE "" CACHE FILEPATH
    "kestrelbox-embed for the build machine; empty: the kestrelbox-embed target")
if(KESTRELBOX_EMBED_EXECUTABLE AND
   (NOT EXISTS "${KESTRELBOX_EMBED_EXECUTABLE}" OR IS_DIRECTORY "${KESTRELBOX_EMBED_EXECUTABLE}"))
  message(FATAL_ERROR "KESTRELBOX_EMBED_EXECUTABLE: no such file: ${KESTRELBOX_EMBED_EXECUTABLE} "
          "(build it first, e.g. cmake --preset default && cmake --build --preset default --target kestrelbox-embed)")
endif()

# The rule that chooses the number of parts, written here once: none when
# the tree's regular files hold at most <part_bytes> bytes together, else
# one part per <part_bytes>, rounded up, at most <max_parts>. Base64 makes 4
# characters of 3 bytes: a part's text comes to about 32 MiB where nothing
# compresses, less where it does. kestrelbox_embed() applies it when the
# build is configured, as it must name the part files then; the generator
# is built with both numbers (tools/embed/CMakeLists.txt,
# tools/embed/parts.h) and applies them for --parts auto, to the same bytes.
function(_kestrelbox_embed_parts_rule part_bytes max_parts)
  math(EXPR bytes "24 * 1024 * 1024")
  set(${part_bytes} ${bytes} PARENT_SCOPE)
  set(${max_parts} 4096 PARENT_SCOPE)
endfunction()

# Sets <out> to the number of parts kestrelbox_embed() chooses for the tree
# <dir> by default (_kestrelbox_embed_parts_rule). The bytes are those of
# the regular files below <dir> (a symbolic link counts nothing; <dir>
# itself may be one; with a third argument, <follow>, true, every link is
# followed, as the files a link out of the tree leads to are carried),
# summed in CMake's 64-bit arithmetic. find hands the
# names to stat as arguments and only the sizes come back, one a line: no
# name passes through a CMake list, whatever it holds. What cannot be read
# counts nothing; the generator names it when it runs.
function(_kestrelbox_embed_auto_parts dir out)
  # find -L hands stat the links' names: stat -L reads what they lead to.
  set(follow -H)
  set(stat_follow)
  if(ARGC GREATER 2 AND ARGV2)
    set(follow -L)
    set(stat_follow -L)
  endif()
  if(CMAKE_HOST_APPLE OR CMAKE_HOST_SYSTEM_NAME MATCHES "BSD")
    set(stat_size stat ${stat_follow} -f %z)
  else()
    set(stat_size stat ${stat_follow} -c %s)
  endif()
  execute_process(COMMAND find ${follow} "${dir}" -type f -exec ${stat_size} {} +
                  OUTPUT_VARIABLE sizes ERROR_QUIET)
  string(REGEX MATCHALL "[0-9]+" sizes "${sizes}")
  set(bytes 0)
  foreach(size IN LISTS sizes)
    math(EXPR bytes "${bytes} + ${size}")
  endforeach()
  _kestrelbox_embed_parts_rule(part_bytes max_parts)
  if(bytes LESS_EQUAL part_bytes)
    set(parts 0)
  else()
    math(EXPR parts "(${bytes} + ${part_bytes} - 1) / ${part_bytes}")
    if(parts GREATER max_parts)
      set(parts ${max_parts})
    endif()
  endif()
  set(${out} ${parts} PARENT_SCOPE)
endfunction()

# Sets <out> to the options the generated sources compile with, here and
# in kestrelbox-pack's recipe (tools/pack): with GCC on x86-64 the medium
# code model, in which every literal above 64 KiB goes to the large-data
# sections, which, unlike string sections, the linker does not try to
# merge: linking 385 MB of texts took 463 MiB against 797 MiB.
function(_kestrelbox_embed_compile_options out)
  set(options)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND
     CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    list(APPEND options -mcmodel=medium)
  endif()
  set(${out} ${options} PARENT_SCOPE)
endfunction()

# Sets <out> to the link options that leave a launcher's symbols and debug
# information out, for kestrelbox_add_launcher() and kestrelbox-pack's
# recipe (tools/pack): stripped by the linker itself, since on macOS it
# signs what it writes (ld64's -S drops the debug map, -x the local
# symbols; its global ones stay), which a strip afterwards would undo.
function(_kestrelbox_strip_link_options out)
  set(options)
  if(APPLE)
    list(APPEND options -Wl,-S,-x)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
    list(APPEND options -Wl,--strip-all)
  endif()
  set(${out} ${options} PARENT_SCOPE)
endfunction()

# Sets <out> to why LAUNCH <mode> (empty: open), CLEAN when <clean> is true
# and CACHE when <cache> is not empty cannot make a launcher, in the
# generator's words (its LaunchRefusal, tools/embed/command.h) with the
# arguments' names, or to "" when they can.
function(_kestrelbox_embed_launch_refusal mode clean cache out)
  set(text "")
  if(NOT mode STREQUAL "" AND NOT mode MATCHES "^(open|wait|exec)$")
    set(text "LAUNCH ${mode} is not open, wait or exec")
  elseif(clean AND (mode STREQUAL "" OR mode STREQUAL "open"))
    set(text "CLEAN needs LAUNCH wait or exec")
  elseif(clean AND NOT cache STREQUAL "")
    set(text "CLEAN cannot be used with CACHE")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(kestrelbox_embed target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "CLEAN;COPY_OUTSIDE_LINKS;KEEP_TIMES" "SOURCE_DIR;ROOT;MANIFEST;LEVEL;EPOCH;PARTS;MAX_LITERAL;MAX_BLOCK;REQUIRE_DIR;CACHE;LAUNCH" "")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrelbox_embed: unknown arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  _kestrelbox_embed_launch_refusal("${ARG_LAUNCH}" "${ARG_CLEAN}" "${ARG_CACHE}" refusal)
  if(refusal)
    message(FATAL_ERROR "kestrelbox_embed(${target}): ${refusal}")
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

  # The generator, the records and the store: this repository's own
  # targets in its build, the installed ones where find_package(KestrelBox)
  # brought them.
  if(TARGET KestrelBox::kestrelbox-embed)
    set(embed KestrelBox::kestrelbox-embed)
    set(records KestrelBox::records)
    set(filestore KestrelBox::filestore)
  else()
    set(embed kestrelbox-embed)
    set(records records)
    set(filestore filestore)
  endif()

  set(args "${src}")
  if(KESTRELBOX_EMBED_EXECUTABLE)
    set(generator "${KESTRELBOX_EMBED_EXECUTABLE}")
    set(deps "${generator}")
    set(run "${generator}")
  elseif(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "kestrelbox_embed(${target}): a cross build cannot run the kestrelbox-embed "
            "it builds: set KESTRELBOX_EMBED_EXECUTABLE to one built for this machine "
            "(cmake --preset default && cmake --build --preset default --target kestrelbox-embed, "
            "then -DKESTRELBOX_EMBED_EXECUTABLE=<source>/build/bin/kestrelbox-embed)")
  else()
    set(generator $<TARGET_FILE:${embed}>)
    set(deps ${embed})
    set(run ${embed})
  endif()
  if(ARG_EPOCH STREQUAL "NONE")
    set(run ${CMAKE_COMMAND} -E env --unset=SOURCE_DATE_EPOCH ${generator})
  elseif(DEFINED ARG_EPOCH)
    if(NOT ARG_EPOCH MATCHES "^[0-9]+$")
      message(FATAL_ERROR "kestrelbox_embed(${target}): EPOCH must be seconds or NONE: ${ARG_EPOCH}")
    endif()
    set(run ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ARG_EPOCH} ${generator})
  endif()
  if(ARG_ROOT)
    list(APPEND args --root "${ARG_ROOT}")
  endif()
  if(DEFINED ARG_LEVEL)
    list(APPEND args --level "${ARG_LEVEL}")
  endif()
  if(DEFINED ARG_MAX_LITERAL)
    list(APPEND args --max-literal "${ARG_MAX_LITERAL}")
  endif()
  if(DEFINED ARG_MAX_BLOCK)
    list(APPEND args --max-block "${ARG_MAX_BLOCK}")
  endif()
  if(ARG_REQUIRE_DIR)
    list(APPEND args --require-dir "${ARG_REQUIRE_DIR}")
  endif()
  if(DEFINED ARG_CACHE)
    list(APPEND args --cache --cache-name "${ARG_CACHE}")
  endif()
  if(ARG_LAUNCH)
    list(APPEND args --launch "${ARG_LAUNCH}")
  endif()
  if(ARG_CLEAN)
    list(APPEND args --clean)
  endif()
  if(ARG_KEEP_TIMES)
    list(APPEND args --keep-times)
  endif()
  if(ARG_COPY_OUTSIDE_LINKS)
    list(APPEND args --copy-outside-links)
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

  if(DEFINED ARG_PARTS)
    if(NOT ARG_PARTS MATCHES "^[0-9]+$")
      message(FATAL_ERROR "kestrelbox_embed(${target}): PARTS must be a number: ${ARG_PARTS}")
    endif()
    set(parts ${ARG_PARTS})
  else()
    _kestrelbox_embed_auto_parts("${src}" parts ${ARG_COPY_OUTSIDE_LINKS})
  endif()
  list(APPEND args --parts ${parts})

  # A change of mode alone changes no time the build tool compares: a step
  # that runs at every build writes the tree's modes into <target>_modes,
  # only when they changed (KestrelBoxModes.cmake), and the generation
  # depends on that file. Its output <target>_modes.check is never made,
  # so that it always runs; the modes file, its byproduct, is looked at
  # again once it has run (Ninja's restat).
  set(modes "${CMAKE_CURRENT_BINARY_DIR}/${target}_modes")
  add_custom_command(
    OUTPUT "${modes}.check"
    BYPRODUCTS "${modes}"
    COMMAND ${CMAKE_COMMAND} -D "DIR=${src}" -D "STAMP=${modes}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/KestrelBoxModes.cmake"
    COMMENT "Checking the modes of ${src}"
    VERBATIM)
  set_source_files_properties("${modes}.check" PROPERTIES SYMBOLIC TRUE)
  list(APPEND deps "${modes}")

  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_static.cc")
  set(outs "${out}")
  if(parts GREATER 0)
    foreach(k RANGE 1 ${parts})
      list(APPEND outs "${CMAKE_CURRENT_BINARY_DIR}/${target}_static.${k}.cc")
    endforeach()
  endif()
  set(store "${CMAKE_CURRENT_BINARY_DIR}/${target}_store.cc")
  set(depfile "${CMAKE_CURRENT_BINARY_DIR}/${target}_static.d")
  add_custom_command(
    OUTPUT ${outs} "${store}"
    COMMAND ${run} ${args} -o "${out}" --store "${store}" --depfile "${depfile}"
    DEPENDS ${deps}
    DEPFILE "${depfile}"
    COMMENT "Embedding ${src} into ${target}"
    VERBATIM)
  # (The check among its sources, so that the library's build runs it.)
  add_library(${target} STATIC ${outs} "${modes}.check")
  target_link_libraries(${target} PUBLIC ${records})
  add_library(${target}_store STATIC "${store}")
  target_link_libraries(${target}_store PUBLIC ${target} ${filestore})
  if(NOT APPLE AND NOT WIN32)
    # The payload's texts go after everything else in the executable. The
    # default (small) code model wants the launcher's code, read-only data and
    # data within 2 GiB of each other; the linker puts the texts (read-only
    # data) between the code and the data, so a payload of more than 2 GiB of
    # text would fail to link with "relocation truncated to fit". Placed after
    # .bss, the texts are reached only through the 64-bit pointers in the
    # payload's own tables, whatever their size and whatever the compiler.
    # The script augments the linker's default one (INSERT), and names the
    # archive, so that nothing else moves.
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_payload.ld")
    file(GENERATE OUTPUT "${script}" CONTENT
"/* Generated by kestrelbox_embed(${target}): its texts after all else. */
SECTIONS
{
  /* On a page of its own, so that it is a read-only segment of its own. */
  .lrodata.kestrelbox ALIGN(CONSTANT(MAXPAGESIZE)) + (. & (CONSTANT(MAXPAGESIZE) - 1)) :
  {
    *$<TARGET_FILE_NAME:${target}>:*(.rodata .rodata.* .lrodata .lrodata.*)
  }
}
INSERT AFTER .bss;
")
    target_link_options(${target} INTERFACE "LINKER:-T,${script}")
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_DEPENDS "${script}")
  endif()
  _kestrelbox_embed_compile_options(options)
  target_compile_options(${target} PRIVATE ${options})
endfunction()
