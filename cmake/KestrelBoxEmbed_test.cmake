# The part count kestrelbox_embed() chooses by default, over trees whose
# names hold what a CMake list or a line of output would split (";", a line
# break) and what a shell would take apart (quotes, "$", "\"). Sparse files
# give the sizes without the bytes.
#
#   cmake -D WORK=<scratch directory> -P KestrelBoxEmbed_test.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT WORK)
  message(FATAL_ERROR "WORK: the scratch directory is required")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/KestrelBoxEmbed.cmake)

# Makes a tree of the files given as SIZE NAME pairs (every second one in a
# subdirectory; in a NAME, <semicolon>, <newline> and <quote> stand for
# those characters, which no CMake argument can carry) and checks that the
# default part count for it is `want`.
function(check label want)
  set(tree "${WORK}/tree")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}/sub")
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
    execute_process(COMMAND truncate -s ${size} "${path}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${path}")
      message(FATAL_ERROR "${label}: cannot make ${path}")
    endif()
  endwhile()
  _kestrelbox_embed_auto_parts("${tree}" got)
  if(got STREQUAL want)
    message(STATUS "${label}: ${got} parts")
  else()
    message(SEND_ERROR "${label}: ${got} parts, want ${want}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endfunction()

math(EXPR part "24 * 1048576")
math(EXPR twenty "20 * 1048576")
check("empty tree" 0)
check("one small file" 0 1 a)
check("exactly 24 MiB" 0 ${part} "a<semicolon>b")
check("a byte more" 2 ${part} "a<semicolon>b" 1 "new<newline>line")
check("three of 20 MiB" 3 ${twenty} "<quote>q<quote>" ${twenty} "dol$lar" ${twenty} "back\\slash")
