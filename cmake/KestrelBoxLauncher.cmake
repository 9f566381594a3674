# kestrelbox_add_launcher(<name> TREE <dir> [MANIFEST <file>] [LEVEL <n>]
#                         [CACHE] [LAUNCH open|wait|exec] [CLEAN]
#                         [KEEP_TIMES] [COPY_OUTSIDE_LINKS] [KEEP_SYMBOLS])
#
# Makes the executable <name>: the KestrelBox launcher carrying the tree
# <dir>, which it writes into a fresh directory under $TMPDIR before it
# opens App.app there. The tree becomes the payload's root "res" through
# kestrelbox_embed() (the static library <name>_payload), so MANIFEST and
# LEVEL mean what they mean there: the manifest defaults to
# "<dir>.manifest" when that file exists, and the payload is generated again
# whenever the tree or the manifest changes. A tree without the directory
# App.app at its root stops the build with the generator's lines, one per
# fault of the tree. COPY_OUTSIDE_LINKS carries what a symbolic link out of
# the tree leads to in the link's place, as kestrelbox_embed()'s does.
# With CACHE the launcher keeps the tree in the user's cache instead, in
# kestrelbox/<name>/<key> (<key> a digest of the tree), and at later starts
# checks it there and opens it without writing it again (see doc/cache.md).
# LAUNCH and CLEAN choose how the launcher hands its tree over, as
# kestrelbox_embed() takes them (the generator's --launch and --clean);
# CLEAN with open or with CACHE stops the configuration with one line.
# KEEP_TIMES (the generator's --keep-times) has the launcher give every
# entry it writes its recorded modification time, in TMPDIR and in the
# cache.
# The launcher is linked without symbols or debug information, unless
# KEEP_SYMBOLS.
#
# Comes with the installed package (find_package(KestrelBox)); it needs the
# imported KestrelBox::main and kestrelbox_embed().
function(kestrelbox_add_launcher name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "CACHE;CLEAN;COPY_OUTSIDE_LINKS;KEEP_SYMBOLS;KEEP_TIMES" "TREE;MANIFEST;LEVEL;LAUNCH" "")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrelbox_add_launcher(${name}): unknown arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_TREE)
    message(FATAL_ERROR "kestrelbox_add_launcher(${name}): TREE is required")
  endif()
  set(cache_name "")
  if(ARG_CACHE)
    set(cache_name "${name}")
  endif()
  _kestrelbox_embed_launch_refusal("${ARG_LAUNCH}" "${ARG_CLEAN}" "${cache_name}" refusal)
  if(refusal)
    message(FATAL_ERROR "kestrelbox_add_launcher(${name}): ${refusal}")
  endif()

  # The launcher opens App.app at the root: a tree without it is refused
  # when the payload is generated, not when the launcher runs.
  set(embed_args SOURCE_DIR "${ARG_TREE}" ROOT res REQUIRE_DIR App.app)
  if(ARG_MANIFEST)
    list(APPEND embed_args MANIFEST "${ARG_MANIFEST}")
  endif()
  if(DEFINED ARG_LEVEL)
    list(APPEND embed_args LEVEL "${ARG_LEVEL}")
  endif()
  if(ARG_CACHE)
    list(APPEND embed_args CACHE "${name}")
  endif()
  if(ARG_LAUNCH)
    list(APPEND embed_args LAUNCH "${ARG_LAUNCH}")
  endif()
  if(ARG_CLEAN)
    list(APPEND embed_args CLEAN)
  endif()
  if(ARG_KEEP_TIMES)
    list(APPEND embed_args KEEP_TIMES)
  endif()
  if(ARG_COPY_OUTSIDE_LINKS)
    list(APPEND embed_args COPY_OUTSIDE_LINKS)
  endif()
  kestrelbox_embed(${name}_payload ${embed_args})

  # The payload's objects are the executable's own, so its PayloadRoot and
  # PayloadCache are there before the linker takes main from KestrelBox::main.
  add_executable(${name} $<TARGET_OBJECTS:${name}_payload>)
  target_link_libraries(${name} PRIVATE ${name}_payload KestrelBox::main)
  # As the repository's own launcher: the C++ runtime linked in saves
  # loading and relocating it at every start.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT APPLE)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  if(NOT ARG_KEEP_SYMBOLS)
    _kestrelbox_strip_link_options(strip)
    target_link_options(${name} PRIVATE ${strip})
  endif()
endfunction()
