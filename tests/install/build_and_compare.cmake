# SPDX-License-Identifier: MIT
# Configures and builds a separate CMake project, runs one of its programs
# and compares the whole output with an expected file.
#
#   cmake -DSOURCE_DIR=<dir> -DBINARY_DIR=<dir> -DGENERATOR=<name>
#         [-DGENERATOR_PLATFORM=<p>] [-DGENERATOR_TOOLSET=<t>] [-DCONFIG=<cfg>]
#         -DINITIAL_CACHE=<file> [-DTARGET=<target>] -DPROGRAM=<name>
#         -DEXPECTED=<file> -DCOMPARE=<compare_report.cmake>
#         [-DFRESH=ON]                  remove BINARY_DIR first
#         [-DCOPY_SOURCE=ON]            build a copy of SOURCE_DIR, so that
#                                       nothing can reach the source tree
#         [-DQUORVEL_LINKAGE=SHARED|STATIC]  check how PROGRAM links quorvel
#         [-DNO_INSTALL_RULES_IN=<rel>] a subdirectory of the build that
#                                       must install nothing
#         [-DPACKAGE_PREFIX=<dir>]      quorvel must have been found there
#         -P build_and_compare.cmake
#
# INITIAL_CACHE sets the compilers, flags and project options, and
# CMAKE_RUNTIME_OUTPUT_DIRECTORY to BINARY_DIR/bin.

cmake_minimum_required(VERSION 3.22)

foreach(var SOURCE_DIR BINARY_DIR GENERATOR INITIAL_CACHE PROGRAM EXPECTED COMPARE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_and_compare: ${var} is not set")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "build_and_compare: ${what} failed (${status})")
  endif()
endfunction()

if(FRESH)
  file(REMOVE_RECURSE "${BINARY_DIR}")
endif()
file(MAKE_DIRECTORY "${BINARY_DIR}")

set(source "${SOURCE_DIR}")
if(COPY_SOURCE)
  set(source "${BINARY_DIR}/src")
  file(REMOVE_RECURSE "${source}")
  file(COPY "${SOURCE_DIR}/" DESTINATION "${source}")
endif()

set(generator_args -G "${GENERATOR}")
if(GENERATOR_PLATFORM)
  list(APPEND generator_args -A "${GENERATOR_PLATFORM}")
endif()
if(GENERATOR_TOOLSET)
  list(APPEND generator_args -T "${GENERATOR_TOOLSET}")
endif()
run("configure ${source}"
  "${CMAKE_COMMAND}" ${generator_args} -C "${INITIAL_CACHE}" -S "${source}" -B "${BINARY_DIR}/build")

set(build_args --build "${BINARY_DIR}/build" --parallel)
if(TARGET)
  list(APPEND build_args --target "${TARGET}")
endif()
if(CONFIG)
  list(APPEND build_args --config "${CONFIG}")
endif()
run("build" "${CMAKE_COMMAND}" ${build_args})

# Not some other quorvel on the machine.
if(PACKAGE_PREFIX)
  file(STRINGS "${BINARY_DIR}/build/CMakeCache.txt" package_dir REGEX "^quorvel_DIR:")
  string(REGEX REPLACE "^quorvel_DIR:[A-Z]+=" "" package_dir "${package_dir}")
  string(FIND "${package_dir}" "${PACKAGE_PREFIX}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "build_and_compare: quorvel was found in '${package_dir}', not in ${PACKAGE_PREFIX}")
  endif()
endif()

set(program "${BINARY_DIR}/bin/${PROGRAM}")
if(CONFIG AND NOT EXISTS "${program}")
  set(program "${BINARY_DIR}/bin/${CONFIG}/${PROGRAM}")
endif()
if(NOT EXISTS "${program}")
  message(FATAL_ERROR "build_and_compare: the build made no ${PROGRAM} in ${BINARY_DIR}/bin")
endif()

# A build that was meant to be shared but linked statically (or the other
# way round) would run the same report and prove nothing.
if(QUORVEL_LINKAGE)
  file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "${program}"
    RESOLVED_DEPENDENCIES_VAR resolved
    UNRESOLVED_DEPENDENCIES_VAR unresolved)
  set(dependencies ${resolved} ${unresolved})
  list(FILTER dependencies INCLUDE REGEX "libquorvel[^/]*$")
  if(QUORVEL_LINKAGE STREQUAL "SHARED" AND NOT dependencies)
    message(FATAL_ERROR "build_and_compare: ${PROGRAM} does not load a shared libquorvel")
  elseif(QUORVEL_LINKAGE STREQUAL "STATIC" AND dependencies)
    message(FATAL_ERROR "build_and_compare: ${PROGRAM} loads ${dependencies}; expected a static link")
  endif()
  message(STATUS "build_and_compare: ${PROGRAM} links quorvel ${QUORVEL_LINKAGE} (${dependencies})")
endif()

if(NO_INSTALL_RULES_IN)
  set(install_script "${BINARY_DIR}/build/${NO_INSTALL_RULES_IN}/cmake_install.cmake")
  if(NOT EXISTS "${install_script}")
    message(FATAL_ERROR "build_and_compare: no ${install_script}")
  endif()
  file(READ "${install_script}" install_rules)
  if(install_rules MATCHES "file\\(INSTALL")
    message(FATAL_ERROR "build_and_compare: ${NO_INSTALL_RULES_IN} has install rules (${install_script})")
  endif()
endif()

run("${PROGRAM} against ${EXPECTED}"
  "${CMAKE_COMMAND}" -DPROGRAM=${program} -DEXPECTED=${EXPECTED} -DEXPECTED_STATUS=0 -P "${COMPARE}")
