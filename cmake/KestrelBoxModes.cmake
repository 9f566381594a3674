# The modes of a tree's entries, for a build step that runs at every build:
#
#   cmake -D DIR=<tree> -D STAMP=<file> -P KestrelBoxModes.cmake
#
# Writes into <file> the mode of every entry of <tree> (<tree> itself
# included, and followed when it is a symbolic link; links below it are not
# followed), one entry a line as stat prints its mode and name, but only
# when that text differs from what <file> holds: otherwise <file>, and its
# time, are left alone. kestrelbox_embed() makes the generation depend on
# <file>, and Ninja, which looks at a step's outputs again when it has run
# (restat), then runs the generator only when a mode changed. A mode change
# alone leaves every time the build tool compares as it was: neither the
# generator's depfile nor the build tool would see it otherwise.
#
# The lines come in the order find walks the tree, which stays the same
# while its directories do; where a directory changes, the depfile has
# the generator run anyway. What cannot be read gives no line: the
# generator names it when it runs.
cmake_minimum_required(VERSION 3.25)
if(NOT DIR OR NOT STAMP)
  message(FATAL_ERROR "KestrelBoxModes.cmake: DIR and STAMP are required")
endif()
if(CMAKE_HOST_APPLE OR CMAKE_HOST_SYSTEM_NAME MATCHES "BSD")
  set(stat_mode stat -f "%p %N")
else()
  set(stat_mode stat -c "%f %n")
endif()
execute_process(COMMAND find -H "${DIR}" -exec ${stat_mode} {} +
                OUTPUT_VARIABLE modes ERROR_QUIET)
set(old "")
if(EXISTS "${STAMP}")
  file(READ "${STAMP}" old)
endif()
if(NOT EXISTS "${STAMP}" OR NOT old STREQUAL modes)
  file(WRITE "${STAMP}" "${modes}")
endif()
