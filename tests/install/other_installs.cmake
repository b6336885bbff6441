# SPDX-License-Identifier: MIT
# Plants a decoy quorvel, one minor version newer than EXPECTED_VERSION, in
# every class of place find_package searches by default, then runs the
# version rules (the "version" consumer in SOURCE_DIR): they must hold as the
# consumer searches, and fail on the decoy with each class of place turned
# back on, which shows that every decoy is where CMake looks.
cmake_minimum_required(VERSION 3.22)
file(REMOVE_RECURSE "${WORK_DIR}")
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${EXPECTED_VERSION}")
math(EXPR decoy_minor "${CMAKE_MATCH_2} + 1")
set(decoy_version "${CMAKE_MATCH_1}.${decoy_minor}.0")
foreach(prefix system on-path environment registry)
  set(dir "${WORK_DIR}/${prefix}/lib/cmake/quorvel")
  file(WRITE "${dir}/quorvelConfig.cmake" "set(quorvel_DECOY \"${WORK_DIR}/${prefix}\")\n")
  file(WRITE "${dir}/quorvelConfigVersion.cmake" "set(PACKAGE_VERSION ${decoy_version})\n"
    "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
    "if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)\n  set(PACKAGE_VERSION_EXACT TRUE)\nendif()\n")
endforeach()
file(MAKE_DIRECTORY "${WORK_DIR}/on-path/bin")
# The user package registry lives under HOME: a private HOME holds it.
file(WRITE "${WORK_DIR}/home/.cmake/packages/quorvel/decoy" "${WORK_DIR}/registry/lib/cmake/quorvel\n")
set(ENV{HOME} "${WORK_DIR}/home")
set(ENV{PATH} "${WORK_DIR}/on-path/bin:$ENV{PATH}")
set(ENV{CMAKE_PREFIX_PATH} "${WORK_DIR}/environment")

function(check_rules name expect_pass)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/${name}" -G "${GENERATOR}"
      -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_PREFIX_PATH=${PACKAGE_PREFIX}
      -DCMAKE_SYSTEM_PREFIX_PATH=${WORK_DIR}/system -DQUORVEL_CONSUMER=version
      -DQUORVEL_EXPECTED_VERSION=${EXPECTED_VERSION} ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(FIND "${output}" "${decoy_version}" seen)
  if(expect_pass AND NOT status EQUAL 0)
    message(FATAL_ERROR "other_installs: with the isolated search, a decoy was seen:\n${output}")
  elseif(NOT expect_pass AND (status EQUAL 0 OR seen EQUAL -1))
    message(FATAL_ERROR "other_installs: ${name}: the decoy ${decoy_version} was not seen, so it proves nothing:\n"
                        "${output}")
  endif()
  message(STATUS "other_installs: ${name}: as expected")
endfunction()

set(switches CMAKE_FIND_USE_CMAKE_SYSTEM_PATH CMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH
  CMAKE_FIND_USE_CMAKE_ENVIRONMENT_PATH CMAKE_FIND_USE_PACKAGE_REGISTRY)
list(TRANSFORM switches REPLACE "^(.+)$" "-D\\1=ON" OUTPUT_VARIABLE all_on)
check_rules(isolated TRUE)
check_rules(default_search FALSE ${all_on} -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=ON)
foreach(switch IN LISTS switches)
  check_rules(only_${switch} FALSE -D${switch}=ON)
endforeach()
