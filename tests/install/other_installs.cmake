# SPDX-License-Identifier: MIT
# Plants a decoy quorvel package, one minor version newer than the real one,
# in every place that find_package searches by default, then runs the
# version rules twice: with the isolated search they must hold (only the
# installed package is seen), and without it they must fail (the decoy is
# seen), which shows that the decoys are where CMake looks.
#
#   cmake -DSOURCE_DIR=<version_check> -DWORK_DIR=<dir> -DGENERATOR=<g>
#         [-DMAKE_PROGRAM=<exe>] -DPACKAGE_PREFIX=<dir> -DEXPECTED_VERSION=<x.y.z>
#         -DISOLATED_SEARCH=<-D settings> -P other_installs.cmake

cmake_minimum_required(VERSION 3.22)

foreach(var SOURCE_DIR WORK_DIR GENERATOR PACKAGE_PREFIX EXPECTED_VERSION ISOLATED_SEARCH)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "other_installs: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
string(REPLACE "." ";" parts "${EXPECTED_VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
math(EXPR decoy_minor "${minor} + 1")
set(decoy_version "${major}.${decoy_minor}.0")

# One decoy prefix per search path class.
function(plant_decoy prefix)
  set(dir "${prefix}/lib/cmake/quorvel")
  file(WRITE "${dir}/quorvelConfig.cmake" "set(quorvel_DECOY \"${prefix}\")\n")
  file(WRITE "${dir}/quorvelConfigVersion.cmake"
    "set(PACKAGE_VERSION ${decoy_version})\n"
    "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
    "if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)\n"
    "  set(PACKAGE_VERSION_EXACT TRUE)\n"
    "endif()\n")
endfunction()
set(system_prefix "${WORK_DIR}/system")
set(path_prefix "${WORK_DIR}/on-path")
set(environment_prefix "${WORK_DIR}/environment")
set(registry_prefix "${WORK_DIR}/registry")
foreach(prefix system_prefix path_prefix environment_prefix registry_prefix)
  plant_decoy("${${prefix}}")
endforeach()
file(MAKE_DIRECTORY "${path_prefix}/bin")

# The user package registry lives under HOME: a private HOME holds it.
set(home "${WORK_DIR}/home")
file(WRITE "${home}/.cmake/packages/quorvel/decoy" "${registry_prefix}/lib/cmake/quorvel\n")
set(ENV{HOME} "${home}")
set(ENV{PATH} "${path_prefix}/bin:$ENV{PATH}")
set(ENV{CMAKE_PREFIX_PATH} "${environment_prefix}")

function(check_rules name expect_pass)
  set(args -S "${SOURCE_DIR}" -B "${WORK_DIR}/${name}" -G "${GENERATOR}"
    -DCMAKE_PREFIX_PATH=${PACKAGE_PREFIX}
    -DCMAKE_SYSTEM_PREFIX_PATH=${system_prefix}
    -DQUORVEL_EXPECTED_VERSION=${EXPECTED_VERSION}
    ${ARGN})
  if(MAKE_PROGRAM)
    list(APPEND args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" ${args}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect_pass AND NOT status EQUAL 0)
    message(FATAL_ERROR "other_installs: with the isolated search, a decoy was seen:\n${output}")
  elseif(NOT expect_pass)
    # Failed, and for the right reason: the decoy's version was seen.
    string(FIND "${output}" "${decoy_version}" seen)
    if(status EQUAL 0 OR seen EQUAL -1)
      message(FATAL_ERROR "other_installs: ${name}: the decoy ${decoy_version} was not seen, so it proves nothing:\n"
                          "${output}")
    endif()
  endif()
  message(STATUS "other_installs: ${name}: as expected")
endfunction()

check_rules(isolated TRUE ${ISOLATED_SEARCH})
check_rules(default_search FALSE)

# Each decoy must matter on its own: without isolation, with only that
# class of search on, the rules fail.
set(classes
  "system_prefix:CMAKE_FIND_USE_CMAKE_SYSTEM_PATH"
  "path_prefix:CMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH"
  "environment_prefix:CMAKE_FIND_USE_CMAKE_ENVIRONMENT_PATH"
  "registry_prefix:CMAKE_FIND_USE_PACKAGE_REGISTRY")
foreach(class IN LISTS classes)
  string(REPLACE ":" ";" class "${class}")
  list(GET class 1 switch)
  set(only_this ${ISOLATED_SEARCH})
  list(TRANSFORM only_this REPLACE "^-D${switch}=OFF$" "-D${switch}=ON")
  check_rules(only_${switch} FALSE ${only_this})
endforeach()
