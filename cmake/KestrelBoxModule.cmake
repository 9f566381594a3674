# kestrelbox_module(<name> [SOURCES <file>...]
#                   [PUBLIC <target>...] [PRIVATE <target>...]
#                   [HEADERS <file>... | ALL_HEADERS] [NOT_INSTALLED]
#                   [TESTS <file>... [TEST_LINK <target>...] [TEST_LABELS <label>...]])
#
# One folder's library of this build, as every folder makes it: the static
# library <name> of SOURCES (an INTERFACE library, header only, without
# them), whose users include the project's headers by their folder
# ("base/error.h"), linking PUBLIC and PRIVATE as given. Unless
# NOT_INSTALLED it is installed as KestrelBox::<name>, in the library
# directory as libkestrelbox_<name>, into the package's export set, with
# HEADERS (or every header of the folder, ALL_HEADERS) under
# include/kestrelbox/<folder>, the folder being the one of the calling
# CMakeLists.txt relative to the project's root (base, tools/embed, ...).
#
# With TESTS and the tests built (KESTRELBOX_BUILD_TESTS), also the test
# executable <name>_test of those sources, linking <name>, TEST_LINK and
# GoogleTest's main, its tests discovered with TEST_LABELS (the `tsan`
# preset runs those labelled "unit").
#
# The caller adds what is its own afterwards: sources per system
# (target_sources), compile definitions, link options.
function(kestrelbox_module name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "ALL_HEADERS;NOT_INSTALLED"
                        "" "SOURCES;PUBLIC;PRIVATE;HEADERS;TESTS;TEST_LINK;TEST_LABELS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrelbox_module(${name}): unknown arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(ARG_ALL_HEADERS AND ARG_HEADERS)
    message(FATAL_ERROR "kestrelbox_module(${name}): HEADERS or ALL_HEADERS, not both")
  endif()

  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    set(scope PUBLIC)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  else()
    if(ARG_PRIVATE)
      message(FATAL_ERROR "kestrelbox_module(${name}): a header-only module links nothing PRIVATE")
    endif()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
  endif()
  target_include_directories(${name} ${scope} $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)

  if(NOT ARG_NOT_INSTALLED)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(include_dir ${CMAKE_INSTALL_INCLUDEDIR}/kestrelbox/${folder})
    if(ARG_SOURCES)
      set_target_properties(${name} PROPERTIES OUTPUT_NAME kestrelbox_${name})
    endif()
    install(TARGETS ${name} EXPORT KestrelBoxTargets
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
            INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrelbox)
    if(ARG_ALL_HEADERS)
      install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/ DESTINATION ${include_dir}
              FILES_MATCHING PATTERN "*.h")
    elseif(ARG_HEADERS)
      install(FILES ${ARG_HEADERS} DESTINATION ${include_dir})
    endif()
  endif()

  if(ARG_TESTS AND KESTRELBOX_BUILD_TESTS)
    add_executable(${name}_test ${ARG_TESTS})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_LINK} GTest::gtest_main)
    if(ARG_TEST_LABELS)
      gtest_discover_tests(${name}_test PROPERTIES LABELS "${ARG_TEST_LABELS}")
    else()
      gtest_discover_tests(${name}_test)
    endif()
  endif()
endfunction()
