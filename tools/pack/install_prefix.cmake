# Installs the build BUILD_DIR into a fresh PREFIX (removed first), for the
# kestrelbox-pack and package tests.
#   cmake -D BUILD_DIR=<build> -D PREFIX=<dir> [-D CONFIG=<config>] -P install_prefix.cmake
file(REMOVE_RECURSE "${PREFIX}")
set(config_args)
if(CONFIG)
  set(config_args --config "${CONFIG}")
endif()
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" ${config_args}
  OUTPUT_QUIET
  COMMAND_ERROR_IS_FATAL ANY)
