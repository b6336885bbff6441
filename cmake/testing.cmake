# SPDX-License-Identifier: MIT
# Helpers of the tests, examples and target programs.

set(quorvel_compare_report ${CMAKE_CURRENT_LIST_DIR}/compare_report.cmake)
set(quorvel_runner_source ${PROJECT_SOURCE_DIR}/runner/test_quorvel.cpp)

# A test that runs PROGRAM (through EMULATOR, if given) and compares its
# whole output and exit status (STATUS, default 0) with the file EXPECTED;
# {{line:ID}} markers in it refer to the self-test's source
# (cmake/compare_report.cmake).
function(quorvel_add_report_test name program expected)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "STATUS;EMULATOR" "")
  if(NOT DEFINED arg_STATUS)
    set(arg_STATUS 0)
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program} -DEXPECTED=${expected}
    -DEXPECTED_STATUS=${arg_STATUS} -DSOURCE=${quorvel_runner_source} -DEMULATOR=${arg_EMULATOR}
    -P ${quorvel_compare_report})
endfunction()

# A static router library (every unit) built with the given
# switches (docs: the configuration block of router/quorvel.h), for tests
# that need them.
function(quorvel_add_router_variant target)
  add_library(${target} STATIC ${quorvel_router_sources})
  target_include_directories(${target} PUBLIC ${quorvel_router_dir})
  target_compile_definitions(${target} PRIVATE ${ARGN})
endfunction()

# Where tests/install installs quorvel for the consumers of the package
# (the fixture quorvel_installed), and the flags that a consumer of this
# build's library needs at its link (the sanitizers it was built with).
set(quorvel_test_prefix ${PROJECT_BINARY_DIR}/tests/install/prefix)
set(quorvel_consumer_flags "")
if(QUORVEL_SANITIZE)
  list(JOIN quorvel_sanitize_options " " quorvel_consumer_flags)
endif()

# A test that builds the project SOURCE_DIR (tests/install/build_and_compare.cmake)
# with this build's generator, compilers, flags (and the consumer's) and
# build type, then the NAME=VALUE SETTINGS (the later setting of a name wins), and runs
# each of PROGRAMS against its EXPECTED file; SCRIPT_ARGS go to the script.
function(quorvel_add_nested_build_test name source_dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PROGRAMS;EXPECTED;SETTINGS;SCRIPT_ARGS")
  set(flags ${quorvel_consumer_flags})
  set(cache "")
  foreach(setting CMAKE_C_COMPILER=${CMAKE_C_COMPILER} CMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      CMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} CMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      "CMAKE_C_FLAGS=${CMAKE_C_FLAGS} ${flags}" "CMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS} ${flags}"
      "CMAKE_EXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS} ${flags}" ${arg_SETTINGS})
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${setting}")
    string(APPEND cache "set(${CMAKE_MATCH_1} [[${CMAKE_MATCH_2}]] CACHE STRING \"\" FORCE)\n")
  endforeach()
  set(work_dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(WRITE ${work_dir}.cmake "${cache}")
  list(JOIN arg_PROGRAMS "," programs)
  list(JOIN arg_EXPECTED "," expected)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${source_dir} -DBINARY_DIR=${work_dir}
    -DINITIAL_CACHE=${work_dir}.cmake -DGENERATOR=${CMAKE_GENERATOR} -DGENERATOR_PLATFORM=${CMAKE_GENERATOR_PLATFORM}
    -DGENERATOR_TOOLSET=${CMAKE_GENERATOR_TOOLSET} -DCONFIG=$<CONFIG> -DCOMPARE=${quorvel_compare_report}
    -DPROGRAM=${programs} -DEXPECTED=${expected} -DROUTE=${name} ${arg_SCRIPT_ARGS}
    -P ${PROJECT_SOURCE_DIR}/tests/install/build_and_compare.cmake)
endfunction()
