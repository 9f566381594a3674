# The part count kestrelbox_embed() chooses by default, over trees whose
# names hold what a CMake list or a line of output would split (";", a line
# break) and what a shell would take apart (quotes, "$", "\"), and trees
# with symbolic links. Sparse files give the sizes without the bytes. With
# EMBED (a kestrelbox-embed), each tree is generated with --parts auto too,
# which must give as many parts: the two apply one rule.
#
# Then the launch settings the two functions refuse, against the generator.
#
#   cmake -D WORK=<scratch directory> [-D EMBED=<kestrelbox-embed>] -P KestrelBoxEmbed_test.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT WORK)
  message(FATAL_ERROR "WORK: the scratch directory is required")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/KestrelBoxEmbed.cmake)

# The number of part files the generator writes for `tree` with --parts
# auto (level 1: the zeros of sparse files compress at once) and the
# further arguments given.
function(generated_parts tree out)
  set(gen "${WORK}/gen")
  file(REMOVE_RECURSE "${gen}")
  file(MAKE_DIRECTORY "${gen}")
  execute_process(COMMAND "${EMBED}" "${tree}" -o "${gen}/g.cc" --parts auto --level 1 ${ARGN}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kestrelbox-embed failed on ${tree}: ${err}")
  endif()
  file(GLOB parts "${gen}/g.*.cc")
  list(LENGTH parts n)
  set(${out} ${n} PARENT_SCOPE)
  file(REMOVE_RECURSE "${gen}")
endfunction()

# Makes a tree of the entries given as SIZE NAME pairs (every second one in
# a subdirectory; in a NAME, <semicolon>, <newline> and <quote> stand for
# those characters, which no CMake argument can carry; a SIZE "->TARGET"
# makes a symbolic link to TARGET instead of a file) and checks that the
# default part count for it, reached through a symbolic link when LINKED is
# given first, is `want`.
function(check label want)
  set(tree "${WORK}/tree")
  file(REMOVE_RECURSE "${tree}" "${WORK}/linked")
  file(MAKE_DIRECTORY "${tree}/sub")
  set(source "${tree}")
  if(ARGV2 STREQUAL "LINKED")
    list(POP_FRONT ARGN)
    file(CREATE_LINK "${tree}" "${WORK}/linked" SYMBOLIC)
    set(source "${WORK}/linked")
  endif()
  set(k 0)
  while(ARGN)
    list(POP_FRONT ARGN size name)
    string(REPLACE "<semicolon>" "\;" name "${name}")
    string(REPLACE "<newline>" "\n" name "${name}")
    string(REPLACE "<quote>" "\"" name "${name}")
    math(EXPR odd "${k} % 2")
    math(EXPR k "${k} + 1")
    set(path "${tree}/${name}")
    if(odd)
      set(path "${tree}/sub/${name}")
    endif()
    if(size MATCHES "^->(.*)")
      file(CREATE_LINK "${CMAKE_MATCH_1}" "${path}" RESULT rc SYMBOLIC)
    else()
      execute_process(COMMAND truncate -s ${size} "${path}" RESULT_VARIABLE rc)
    endif()
    if(NOT rc EQUAL 0 OR NOT EXISTS "${path}")
      message(FATAL_ERROR "${label}: cannot make ${path}")
    endif()
  endwhile()
  _kestrelbox_embed_auto_parts("${source}" got)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${label}: ${got} parts, want ${want}")
  elseif(EMBED)
    generated_parts("${source}" generated)
    if(NOT generated STREQUAL got)
      message(SEND_ERROR "${label}: ${got} parts, but kestrelbox-embed --parts auto wrote ${generated}")
    else()
      message(STATUS "${label}: ${got} parts, as kestrelbox-embed --parts auto")
    endif()
  else()
    message(STATUS "${label}: ${got} parts")
  endif()
  file(REMOVE_RECURSE "${tree}" "${WORK}/linked")
endfunction()

_kestrelbox_embed_parts_rule(part max_parts)
math(EXPR less "${part} - 1")
math(EXPR twenty "${part} * 5 / 6")
check("empty tree" 0)
check("one small file" 0 1 a)
check("exactly one part" 0 ${part} "a<semicolon>b")
check("a byte more" 2 ${part} "a<semicolon>b" 1 "new<newline>line")
check("three of 5/6 of a part" 3 ${twenty} "<quote>q<quote>" ${twenty} "dol$lar" ${twenty} "back\\slash")
# A link counts nothing, though it leads to a file of the tree.
check("a link to the file" 0 ${part} a "->../a" alias)
# The tree named through a link is the tree it leads to.
check("through a link" 2 LINKED ${less} a 2 b)

# The launch settings kestrelbox_embed() and kestrelbox_add_launcher()
# refuse when the build is configured: LAUNCH CLEAN CACHE and the line
# ("" for none). With EMBED, the generator must refuse exactly the same
# (its --launch, --clean and --cache, on an empty tree).
function(check_launch mode clean cache want)
  _kestrelbox_embed_launch_refusal("${mode}" "${clean}" "${cache}" got)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "LAUNCH '${mode}' CLEAN ${clean} CACHE '${cache}': \"${got}\", want \"${want}\"")
    return()
  endif()
  if(NOT EMBED)
    return()
  endif()
  set(args)
  if(NOT mode STREQUAL "")
    list(APPEND args --launch "${mode}")
  endif()
  if(clean)
    list(APPEND args --clean)
  endif()
  if(NOT cache STREQUAL "")
    list(APPEND args --cache --cache-name "${cache}")
  endif()
  file(MAKE_DIRECTORY "${WORK}/empty")
  execute_process(COMMAND "${EMBED}" "${WORK}/empty" --list ${args}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  file(REMOVE_RECURSE "${WORK}/empty")
  if(want STREQUAL "" AND NOT rc EQUAL 0)
    message(SEND_ERROR "kestrelbox-embed ${args} refused what kestrelbox_embed() takes: ${err}")
  elseif(NOT want STREQUAL "" AND rc EQUAL 0)
    message(SEND_ERROR "kestrelbox-embed ${args} took what kestrelbox_embed() refuses: ${want}")
  else()
    message(STATUS "LAUNCH '${mode}' CLEAN ${clean} CACHE '${cache}': \"${got}\", as kestrelbox-embed")
  endif()
endfunction()
check_launch("" FALSE "" "")
check_launch("" FALSE "app" "")
check_launch(open FALSE "" "")
check_launch(wait TRUE "" "")
check_launch(wait FALSE "app" "")
check_launch(bogus FALSE "" "LAUNCH bogus is not open, wait or exec")
check_launch(Exec TRUE "app" "LAUNCH Exec is not open, wait or exec")
check_launch("" TRUE "" "CLEAN needs LAUNCH wait or exec")
check_launch(open TRUE "app" "CLEAN needs LAUNCH wait or exec")
check_launch(wait TRUE "app" "CLEAN cannot be used with CACHE")

# Where links out of the tree are carried (COPY_OUTSIDE_LINKS), what they
# lead to counts: a link to a file of two parts' bytes out of the tree.
math(EXPR two "${part} * 2")
file(REMOVE_RECURSE "${WORK}/tree" "${WORK}/outside")
file(MAKE_DIRECTORY "${WORK}/tree")
execute_process(COMMAND truncate -s ${two} "${WORK}/outside" RESULT_VARIABLE rc)
file(CREATE_LINK "${WORK}/outside" "${WORK}/tree/big" RESULT link_rc SYMBOLIC)
if(NOT rc EQUAL 0 OR NOT link_rc EQUAL 0)
  message(FATAL_ERROR "a link out of the tree: cannot make it")
endif()
_kestrelbox_embed_auto_parts("${WORK}/tree" kept)
_kestrelbox_embed_auto_parts("${WORK}/tree" carried TRUE)
if(NOT kept EQUAL 0 OR NOT carried EQUAL 2)
  message(SEND_ERROR "a link out of the tree: ${kept} parts kept, ${carried} carried, want 0 and 2")
elseif(EMBED)
  generated_parts("${WORK}/tree" generated --copy-outside-links)
  if(NOT generated EQUAL 2)
    message(SEND_ERROR "a link out of the tree: kestrelbox-embed --copy-outside-links wrote ${generated} parts, want 2")
  endif()
endif()
file(REMOVE_RECURSE "${WORK}/tree" "${WORK}/outside")
