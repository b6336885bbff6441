# SPDX-License-Identifier: MIT
# Builds each program of SOURCE (comma-separated; .c with C_COMPILER as
# C11, .cpp with CXX_COMPILER as C++17) against the quorvel installed in
# PREFIX with nothing but `pkg-config --cflags --libs PACKAGE` (default
# quorvel; plus
# EXTRA_FLAGS: the sanitizers the library was built with, say), runs it and
# compares its whole output with its file of EXPECTED. A program that lacks
# a unit of the router fails naming it and ROUTE.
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
# A shared libquorvel in a private prefix is found through the loader path.
set(ENV{LD_LIBRARY_PATH} "${PREFIX}/${LIBDIR}")

file(REMOVE_RECURSE "${WORK_DIR}")
string(REPLACE "," ";" sources "${SOURCE}")
string(REPLACE "," ";" expected_files "${EXPECTED}")
foreach(source expected IN ZIP_LISTS sources expected_files)
  # A copy of the source, alone in its directory: only the installed header
  # can satisfy its include.
  get_filename_component(program "${source}" NAME_WE)
  get_filename_component(name "${source}" NAME)
  file(COPY "${source}" DESTINATION "${WORK_DIR}/${program}")
  set(compile "${C_COMPILER}" -std=c11)
  if(name MATCHES "\\.cpp$")
    set(compile "${CXX_COMPILER}" -std=c++17)
  endif()
  execute_process(COMMAND ${compile} -Wall -Wextra -Wpedantic -Werror ${extra_flags} ${name} -o ${program} ${flags}
    WORKING_DIRECTORY "${WORK_DIR}/${program}" OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  message("${output}")
  if(NOT status EQUAL 0)
    include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/router_units.cmake)
    quorvel_build_failed("${ROUTE}" "the build of ${name}" "${output}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DPROGRAM=${WORK_DIR}/${program}/${program} -DEXPECTED=${expected}
    -DEXPECTED_STATUS=0 -P "${COMPARE}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
