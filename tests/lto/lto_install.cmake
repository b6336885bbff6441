# SPDX-License-Identifier: MIT
# Builds quorvel with one compiler and CMAKE_INTERPROCEDURAL_OPTIMIZATION=ON,
# installs it into a prefix of its own, and builds send_loop.cpp against the
# installed package (the "lto" kind of tests/install/consumer) with the same
# compiler in three ways:
#
#   lto          LTO on, linking quorvel::lto: send_loop() must hold no call
#                to quorvel_send_sensor;
#   plain        LTO off, linking quorvel::quorvel: must link, and the call
#                must be there (the control that the check can see one);
#   plain_lto    LTO off, linking quorvel::lto (GCC only: fat objects hold
#                machine code too; Clang's bitcode needs an LTO link).
#
# With OTHER_CXX_COMPILER (the other compiler family), the plain programs
# are also built by that compiler: GCC's link plugin compiles even slim LTO
# objects of its own version at link time, so only a link by another
# compiler (or another GCC version) shows that the archives hold machine
# code. Each program's output must equal EXPECTED.
#
#   cmake -DSOURCE_DIR=<quorvel> -DWORK_DIR=<dir> -DC_COMPILER=<cc> -DCXX_COMPILER=<c++>
#         [-DOTHER_CXX_COMPILER=<c++>] -DGENERATOR=<name> [-DMAKE_PROGRAM=<path>]
#         -DOBJDUMP=<objdump> -DEXPECTED=<file> -P lto_install.cmake
cmake_minimum_required(VERSION 3.22)

foreach(var SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER GENERATOR OBJDUMP EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "lto_install: ${var} is not set")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "lto_install: ${what} failed (${status}):\n${output}")
  endif()
endfunction()

set(make_program_args "")
if(MAKE_PROGRAM)
  set(make_program_args "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
set(common_args -G "${GENERATOR}" ${make_program_args} -DCMAKE_BUILD_TYPE=Release
  "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")

run("configuring quorvel" "${CMAKE_COMMAND}" ${common_args} -S "${SOURCE_DIR}" -B "${WORK_DIR}/quorvel"
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON
  -DQUORVEL_BUILD_RUNNER=OFF -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_EXAMPLES=OFF -DQUORVEL_BUILD_FUZZ=OFF
  -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_BUILD_MQTT=OFF -DQUORVEL_INSTALL=ON)
run("building quorvel" "${CMAKE_COMMAND}" --build "${WORK_DIR}/quorvel")
run("installing quorvel" "${CMAKE_COMMAND}" --install "${WORK_DIR}/quorvel" --prefix "${prefix}")

execute_process(COMMAND "${CXX_COMPILER}" --version OUTPUT_VARIABLE version)
# name|LTO|library|what check_inlined.cmake must find|consumer's compiler
set(variants "lto|ON|quorvel::lto|inlined|${CXX_COMPILER}" "plain|OFF|quorvel::quorvel|called|${CXX_COMPILER}")
set(gcc_build FALSE)
if(version MATCHES "Free Software Foundation")
  set(gcc_build TRUE)
  list(APPEND variants "plain_lto|OFF|quorvel::lto|called|${CXX_COMPILER}")
endif()
if(OTHER_CXX_COMPILER)
  list(APPEND variants "plain_other|OFF|quorvel::quorvel|called|${OTHER_CXX_COMPILER}")
  if(gcc_build)
    list(APPEND variants "plain_lto_other|OFF|quorvel::lto|called|${OTHER_CXX_COMPILER}")
  endif()
endif()

file(READ "${EXPECTED}" expected)
foreach(variant IN LISTS variants)
  string(REPLACE "|" ";" fields "${variant}")
  list(GET fields 0 name)
  list(GET fields 1 lto)
  list(GET fields 2 library)
  list(GET fields 3 expect)
  list(GET fields 4 consumer_compiler)
  set(dir "${WORK_DIR}/${name}")
  run("configuring the ${name} consumer" "${CMAKE_COMMAND}" -G "${GENERATOR}" ${make_program_args}
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_COMPILER=${consumer_compiler}"
    -S "${CMAKE_CURRENT_LIST_DIR}/../install/consumer" -B "${dir}" -DQUORVEL_CONSUMER=lto
    "-DCMAKE_PREFIX_PATH=${prefix}"
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF
    -DCMAKE_FIND_USE_CMAKE_ENVIRONMENT_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    "-DQUORVEL_EXAMPLE_SOURCE=${CMAKE_CURRENT_LIST_DIR}/send_loop.cpp"
    "-DQUORVEL_LIBRARY=${library}" "-DSEND_LOOP_LTO=${lto}")
  run("building the ${name} consumer" "${CMAKE_COMMAND}" --build "${dir}")
  execute_process(COMMAND "${dir}/send_loop" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0 OR NOT output STREQUAL expected)
    message(FATAL_ERROR "lto_install: the ${name} consumer exited with ${status} and printed\n${output}"
      "instead of\n${expected}")
  endif()
  run("reading the ${name} consumer's send_loop" "${CMAKE_COMMAND}" "-DOBJDUMP=${OBJDUMP}"
    "-DPROGRAM=${dir}/send_loop" -DFUNCTION=send_loop "-DEXPECT=${expect}"
    -P "${CMAKE_CURRENT_LIST_DIR}/check_inlined.cmake")
  message(STATUS "lto_install: ${name} consumer (${consumer_compiler}, LTO ${lto}, ${library}): ${expect}, "
    "output as expected")
endforeach()
