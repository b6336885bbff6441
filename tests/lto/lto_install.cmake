# SPDX-License-Identifier: MIT
# Builds quorvel with CXX_COMPILER and CMAKE_INTERPROCEDURAL_OPTIMIZATION=ON,
# installs it, then builds send_loop.cpp against the package (the "lto"
# consumer of tests/install) with build_and_compare.cmake and reads its send
# loop with check_inlined.cmake:
#   lto        LTO on, quorvel::lto: the send must be inlined;
#   plain      LTO off, quorvel::quorvel: the call must be there (the
#              control that the check can see one);
#   plain_lto  LTO off, quorvel::lto (GCC only: fat objects hold machine
#              code too; Clang's bitcode needs an LTO link).
# OTHER_CXX_COMPILER, when set, builds the plain ones too: GCC's link plugin
# compiles even slim LTO objects of its own version, so only another
# compiler shows that the archives hold machine code.
cmake_minimum_required(VERSION 3.22)
set(source_dir "${CMAKE_CURRENT_LIST_DIR}/../..")
set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
set(common_args -G "${GENERATOR}" -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
execute_process(COMMAND "${CMAKE_COMMAND}" ${common_args} -S "${source_dir}" -B "${WORK_DIR}/quorvel"
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON -DQUORVEL_BUILD_RUNNER=OFF -DQUORVEL_BUILD_TESTS=OFF
    -DQUORVEL_BUILD_EXAMPLES=OFF -DQUORVEL_BUILD_FUZZ=OFF -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_BUILD_MQTT=OFF
    -DQUORVEL_INSTALL=ON
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/quorvel" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${WORK_DIR}/quorvel" --prefix "${prefix}"
  COMMAND_ERROR_IS_FATAL ANY)

execute_process(COMMAND "${CXX_COMPILER}" --version OUTPUT_VARIABLE version)
string(FIND "${version}" "Free Software Foundation" gcc)
# name|LTO|library|what check_inlined.cmake must find|consumer's compiler
set(variants "lto|ON|quorvel::lto|inlined|${CXX_COMPILER}" "plain|OFF|quorvel::quorvel|called|${CXX_COMPILER}")
if(gcc GREATER -1)
  list(APPEND variants "plain_lto|OFF|quorvel::lto|called|${CXX_COMPILER}")
endif()
if(OTHER_CXX_COMPILER)
  list(APPEND variants "plain_other|OFF|quorvel::quorvel|called|${OTHER_CXX_COMPILER}")
  if(gcc GREATER -1)
    list(APPEND variants "plain_lto_other|OFF|quorvel::lto|called|${OTHER_CXX_COMPILER}")
  endif()
endif()

foreach(variant IN LISTS variants)
  string(REPLACE "|" ";" fields "${variant}")
  list(POP_FRONT fields name lto library expect compiler)
  file(WRITE "${WORK_DIR}/${name}.cmake"
    "set(CMAKE_MAKE_PROGRAM [[${MAKE_PROGRAM}]] CACHE STRING \"\")\n"
    "set(CMAKE_BUILD_TYPE Release CACHE STRING \"\")\n"
    "set(CMAKE_CXX_COMPILER [[${compiler}]] CACHE STRING \"\")\n"
    "set(QUORVEL_CONSUMER lto CACHE STRING \"\")\n"
    "set(QUORVEL_EXAMPLE_SOURCE [[${CMAKE_CURRENT_LIST_DIR}/send_loop.cpp]] CACHE STRING \"\")\n"
    "set(QUORVEL_LIBRARY ${library} CACHE STRING \"\")\n"
    "set(SEND_LOOP_LTO ${lto} CACHE STRING \"\")\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${source_dir}/tests/install/consumer
      -DBINARY_DIR=${WORK_DIR}/${name} -DGENERATOR=${GENERATOR} -DINITIAL_CACHE=${WORK_DIR}/${name}.cmake
      -DPACKAGE_PREFIX=${prefix} -DPROGRAM=send_loop -DEXPECTED=${CMAKE_CURRENT_LIST_DIR}/send_loop_expected.txt
      -DCOMPARE=${COMPARE} -P "${source_dir}/tests/install/build_and_compare.cmake"
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DOBJDUMP=${OBJDUMP} -DPROGRAM=${WORK_DIR}/${name}/bin/send_loop
      -DFUNCTION=send_loop -DEXPECT=${expect} -P "${CMAKE_CURRENT_LIST_DIR}/check_inlined.cmake"
    COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS "lto_install: ${name} (${compiler}, LTO ${lto}, ${library}): ${expect}, output as expected")
endforeach()
