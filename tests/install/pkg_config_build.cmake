# SPDX-License-Identifier: MIT
# Builds a C program against an installed quorvel with nothing but
# `pkg-config --cflags --libs quorvel` and the C compiler, runs it and
# compares its whole output with an expected file.
#
#   cmake -DPREFIX=<dir> -DLIBDIR=<rel> -DPKG_CONFIG=<exe> -DC_COMPILER=<exe>
#         [-DEXTRA_FLAGS=<flags>] -DEXPECTED_VERSION=<x.y.z> -DSOURCE=<file.c>
#         -DWORK_DIR=<dir> -DEXPECTED=<file> -DCOMPARE=<compare_report.cmake>
#         -P pkg_config_build.cmake
#
# EXTRA_FLAGS carries what the installed library itself was built with and
# needs at link time (sanitizers); it is empty for an ordinary build.

cmake_minimum_required(VERSION 3.22)

foreach(var PREFIX LIBDIR PKG_CONFIG C_COMPILER EXPECTED_VERSION SOURCE WORK_DIR EXPECTED COMPARE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "pkg_config_build: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${PKG_CONFIG}")
  message(FATAL_ERROR "pkg_config_build: pkg-config not found (install pkg-config)")
endif()

# Only the installed prefix: no pkg-config search path of the environment.
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/${LIBDIR}/pkgconfig")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

function(pkg_config out)
  execute_process(COMMAND "${PKG_CONFIG}" ${ARGN} quorvel
    OUTPUT_VARIABLE output OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg_config_build: pkg-config ${ARGN} quorvel failed (${status})")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

pkg_config(version --modversion)
if(NOT version STREQUAL EXPECTED_VERSION)
  message(FATAL_ERROR "pkg_config_build: quorvel.pc says version ${version}, expected ${EXPECTED_VERSION}")
endif()
pkg_config(flags --cflags --libs)
message(STATUS "pkg-config --cflags --libs quorvel: ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra_flags UNIX_COMMAND "${EXTRA_FLAGS}")

# A copy of the source, alone in its directory: only the installed header
# can satisfy its include.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
get_filename_component(source_name "${SOURCE}" NAME)
get_filename_component(program_name "${SOURCE}" NAME_WE)
file(COPY "${SOURCE}" DESTINATION "${WORK_DIR}")
set(program "${WORK_DIR}/${program_name}")

execute_process(
  COMMAND "${C_COMPILER}" -std=c11 -Wall -Wextra -Wpedantic -Werror ${extra_flags} ${source_name} -o ${program}
          ${flags}
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg_config_build: compiling ${source_name} with pkg-config flags failed (${status})")
endif()

# A shared libquorvel in a private prefix is found through the loader path.
set(ENV{LD_LIBRARY_PATH} "${PREFIX}/${LIBDIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DPROGRAM=${program} -DEXPECTED=${EXPECTED} -DEXPECTED_STATUS=0 -P "${COMPARE}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg_config_build: ${program_name} output differs from ${EXPECTED}")
endif()
