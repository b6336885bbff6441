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

# A static router library (with the post queue) built with the given
# switches (docs: the configuration block of router/quorvel.h), for tests
# that need them.
function(quorvel_add_router_variant target)
  add_library(${target} STATIC ${PROJECT_SOURCE_DIR}/router/quorvel.cpp ${PROJECT_SOURCE_DIR}/router/quorvel_bind.cpp
    ${PROJECT_SOURCE_DIR}/router/quorvel_post.cpp ${PROJECT_SOURCE_DIR}/router/quorvel_result_names.cpp)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/router)
  target_compile_definitions(${target} PRIVATE ${ARGN})
endfunction()
