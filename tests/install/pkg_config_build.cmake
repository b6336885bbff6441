# SPDX-License-Identifier: MIT
# Builds the C program SOURCE against the quorvel installed in PREFIX with
# nothing but `pkg-config --cflags --libs PACKAGE` (default quorvel) and the C compiler (plus
# EXTRA_FLAGS: the sanitizers the library was built with), runs it and
# compares its whole output with EXPECTED.
cmake_minimum_required(VERSION 3.22)
if(NOT PACKAGE)
  set(PACKAGE quorvel)
endif()
if(NOT EXISTS "${PKG_CONFIG}")
  message(FATAL_ERROR "pkg_config_build: pkg-config not found (install pkg-config)")
endif()
# Only the installed prefix: no pkg-config search path of the environment.
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/${LIBDIR}/pkgconfig")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
execute_process(COMMAND "${PKG_CONFIG}" --modversion ${PACKAGE} OUTPUT_VARIABLE version
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT version STREQUAL EXPECTED_VERSION)
  message(FATAL_ERROR "pkg_config_build: ${PACKAGE}.pc says version ${version}, expected ${EXPECTED_VERSION}")
endif()
execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs ${PACKAGE} OUTPUT_VARIABLE flags
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "pkg-config --cflags --libs ${PACKAGE}: ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra_flags UNIX_COMMAND "${EXTRA_FLAGS}")

# A copy of the source, alone in its directory: only the installed header
# can satisfy its include.
file(REMOVE_RECURSE "${WORK_DIR}")
file(COPY "${SOURCE}" DESTINATION "${WORK_DIR}")
get_filename_component(source_name "${SOURCE}" NAME)
get_filename_component(program "${SOURCE}" NAME_WE)
execute_process(COMMAND "${C_COMPILER}" -std=c11 -Wall -Wextra -Wpedantic -Werror ${extra_flags} ${source_name}
  -o ${program} ${flags} WORKING_DIRECTORY "${WORK_DIR}" COMMAND_ERROR_IS_FATAL ANY)
# A shared libquorvel in a private prefix is found through the loader path.
set(ENV{LD_LIBRARY_PATH} "${PREFIX}/${LIBDIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -DPROGRAM=${WORK_DIR}/${program} -DEXPECTED=${EXPECTED}
  -DEXPECTED_STATUS=0 -P "${COMPARE}" COMMAND_ERROR_IS_FATAL ANY)
