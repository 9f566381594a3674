# The launcher: the extraction library, the kestrelbox executable with the
# shipped payload, and the launcher's tests.

# The payload the launcher ships. Its root record is always named res.
kestrelbox_embed(payload SOURCE_DIR ${KESTRELBOX_PAYLOAD_DIR} ROOT res)

add_library(launcher STATIC
  launcher.cc
  platform-posix.cc
)
target_include_directories(launcher PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(launcher PUBLIC filestore)

add_executable(kestrelbox main.cc)
target_link_libraries(kestrelbox PRIVATE launcher payload)
# The C++ runtime linked in: the launcher starts without loading and
# relocating libstdc++ and libgcc_s (about half a millisecond per start).
# Not under the sanitizers, whose runtime replaces operator new and delete.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT APPLE AND NOT KESTRELBOX_SANITIZE)
  target_link_options(kestrelbox PRIVATE -static-libstdc++ -static-libgcc)
endif()

add_executable(launcher_test launcher_test.cc)
target_link_libraries(launcher_test PRIVATE launcher embed GTest::gtest_main)
gtest_discover_tests(launcher_test)

# End-to-end tests run whole launchers as separate processes, built with
# small payloads of their own rather than the shipped one:
# kestrelbox-fixture carries tests/fixtures/tree (modes from
# tests/fixtures/tree.manifest), kestrelbox-undecodable a tree whose one file
# does not decode.
kestrelbox_embed(payload_fixture
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/tests/fixtures/tree ROOT res)
add_executable(kestrelbox-fixture main.cc)
target_link_libraries(kestrelbox-fixture PRIVATE launcher payload_fixture)

add_library(payload_undecodable STATIC tests/fixtures/undecodable_static.cc)
target_link_libraries(payload_undecodable PUBLIC filestore)
add_executable(kestrelbox-undecodable main.cc)
target_link_libraries(kestrelbox-undecodable PRIVATE launcher payload_undecodable)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME launcher_e2e
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/launcher_e2e.py
          --bin-dir $<TARGET_FILE_DIR:kestrelbox-fixture>
          --fixture ${PROJECT_SOURCE_DIR}/tests/fixtures/tree)
