# SPDX-License-Identifier: MIT
# Configures the project SOURCE_DIR with the cache INITIAL_CACHE, builds it
# and runs PROGRAM against EXPECTED. FRESH empties BINARY_DIR first;
# COPY_SOURCE builds a copy, so nothing can reach the source tree;
# PACKAGE_PREFIX is where quorvel must be found; QUORVEL_LINKAGE
# (SHARED|STATIC) is how PROGRAM must link quorvel; NO_INSTALL_RULES_IN names
# a subdirectory of the build that must install nothing.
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
set(configure_args -G "${GENERATOR}" -C "${INITIAL_CACHE}" "-DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${BINARY_DIR}/bin")
if(GENERATOR_PLATFORM)
  list(APPEND configure_args -A "${GENERATOR_PLATFORM}")
endif()
if(GENERATOR_TOOLSET)
  list(APPEND configure_args -T "${GENERATOR_TOOLSET}")
endif()
if(PACKAGE_PREFIX)
  list(APPEND configure_args "-DCMAKE_PREFIX_PATH=${PACKAGE_PREFIX}")
endif()
set(build_args --parallel)
if(TARGET)
  list(APPEND build_args --target "${TARGET}")
endif()
if(CONFIG)
  list(APPEND build_args --config "${CONFIG}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" ${configure_args} -S "${source}" -B "${BINARY_DIR}/build"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY_DIR}/build" ${build_args} COMMAND_ERROR_IS_FATAL ANY)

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

# A build meant to be shared that linked statically (or the other way round)
# would run the same report and prove nothing.
if(QUORVEL_LINKAGE)
  file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "${program}"
    RESOLVED_DEPENDENCIES_VAR dependencies UNRESOLVED_DEPENDENCIES_VAR unresolved)
  list(APPEND dependencies ${unresolved})
  list(FILTER dependencies INCLUDE REGEX "libquorvel[^/]*$")
  if(QUORVEL_LINKAGE STREQUAL "SHARED" AND NOT dependencies)
    message(FATAL_ERROR "build_and_compare: ${PROGRAM} does not load a shared libquorvel")
  elseif(QUORVEL_LINKAGE STREQUAL "STATIC" AND dependencies)
    message(FATAL_ERROR "build_and_compare: ${PROGRAM} loads ${dependencies}; expected a static link")
  endif()
  message(STATUS "build_and_compare: ${PROGRAM} links quorvel ${QUORVEL_LINKAGE} (${dependencies})")
endif()

if(NO_INSTALL_RULES_IN)
  file(READ "${BINARY_DIR}/build/${NO_INSTALL_RULES_IN}/cmake_install.cmake" install_rules)
  if(install_rules MATCHES "file\\(INSTALL")
    message(FATAL_ERROR "build_and_compare: ${NO_INSTALL_RULES_IN} has install rules")
  endif()
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -DPROGRAM=${program} -DEXPECTED=${EXPECTED} -DEXPECTED_STATUS=0
  -P "${COMPARE}" COMMAND_ERROR_IS_FATAL ANY)
