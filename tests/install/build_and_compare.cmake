# SPDX-License-Identifier: MIT
# Builds the project SOURCE_DIR with ctest --build-and-test (GENERATOR, the
# cache INITIAL_CACHE) and runs each PROGRAM against its EXPECTED (comma-
# separated lists of one length). FRESH empties BINARY_DIR first; COPY_SOURCE builds a copy,
# so nothing can reach the source tree; PACKAGE_PREFIX is where quorvel
# must be found; QUORVEL_LINKAGE (SHARED|STATIC) is how the first PROGRAM
# must link quorvel; NO_INSTALL_RULES_IN names a subdirectory of the build
# that must install nothing. A build that lacks a unit of the router fails
# naming it and ROUTE.
cmake_minimum_required(VERSION 3.22)
if(FRESH)
  file(REMOVE_RECURSE "${BINARY_DIR}")
endif()
set(source "${SOURCE_DIR}")
if(COPY_SOURCE)
  set(source "${BINARY_DIR}/src")
  file(REMOVE_RECURSE "${source}")
  file(COPY "${SOURCE_DIR}/" DESTINATION "${source}")
endif()
set(args --build-generator "${GENERATOR}" --build-noclean)
foreach(setting PLATFORM TOOLSET)
  if(GENERATOR_${setting})
    string(TOLOWER ${setting} name)
    list(APPEND args --build-generator-${name} "${GENERATOR_${setting}}")
  endif()
endforeach()
if(TARGET)
  list(APPEND args --build-target "${TARGET}")
endif()
list(APPEND args --build-options -C "${INITIAL_CACHE}" "-DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${BINARY_DIR}/bin")
if(PACKAGE_PREFIX)
  list(APPEND args "-DCMAKE_PREFIX_PATH=${PACKAGE_PREFIX}")
endif()
if(CONFIG)
  set(config -C "${CONFIG}")
endif()
execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" ${config} --build-and-test "${source}" "${BINARY_DIR}/build" ${args}
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
message("${output}")
if(NOT status EQUAL 0)
  include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/router_units.cmake)
  quorvel_build_failed("${ROUTE}" "the build of ${SOURCE_DIR}" "${output}")
endif()

# Not some other quorvel on the machine.
if(PACKAGE_PREFIX)
  file(STRINGS "${BINARY_DIR}/build/CMakeCache.txt" package_dir REGEX "^quorvel_DIR:")
  string(REGEX REPLACE "^quorvel_DIR:[A-Z]+=" "" package_dir "${package_dir}")
  string(FIND "${package_dir}" "${PACKAGE_PREFIX}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "build_and_compare: quorvel was found in '${package_dir}', not in ${PACKAGE_PREFIX}")
  endif()
endif()

if(NO_INSTALL_RULES_IN)
  file(READ "${BINARY_DIR}/build/${NO_INSTALL_RULES_IN}/cmake_install.cmake" install_rules)
  if(install_rules MATCHES "file\\(INSTALL")
    message(FATAL_ERROR "build_and_compare: ${NO_INSTALL_RULES_IN} has install rules")
  endif()
endif()

string(REPLACE "," ";" programs "${PROGRAM}")
string(REPLACE "," ";" expected_files "${EXPECTED}")
foreach(name expected IN ZIP_LISTS programs expected_files)
  set(program "${BINARY_DIR}/bin/${name}")
  if(CONFIG AND NOT EXISTS "${program}")
    set(program "${BINARY_DIR}/bin/${CONFIG}/${name}")
  endif()
  if(NOT EXISTS "${program}")
    message(FATAL_ERROR "build_and_compare: the build made no ${name} in ${BINARY_DIR}/bin")
  endif()
  # A build meant to be shared that linked statically (or the other way
  # round) would run the same report and prove nothing.
  if(QUORVEL_LINKAGE)
    file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "${program}"
      RESOLVED_DEPENDENCIES_VAR dependencies UNRESOLVED_DEPENDENCIES_VAR unresolved)
    list(APPEND dependencies ${unresolved})
    list(FILTER dependencies INCLUDE REGEX "libquorvel[^/]*$")
    if(QUORVEL_LINKAGE STREQUAL "SHARED" AND NOT dependencies)
      message(FATAL_ERROR "build_and_compare: ${name} does not load a shared libquorvel")
    elseif(QUORVEL_LINKAGE STREQUAL "STATIC" AND dependencies)
      message(FATAL_ERROR "build_and_compare: ${name} loads ${dependencies}; expected a static link")
    endif()
    message(STATUS "build_and_compare: ${name} links quorvel ${QUORVEL_LINKAGE} (${dependencies})")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DPROGRAM=${program} -DEXPECTED=${expected} -DEXPECTED_STATUS=0
    -P "${COMPARE}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
