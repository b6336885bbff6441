# SPDX-License-Identifier: MIT
# The tests alike on QEMU's boards (tests/target) and simavr's AVR parts
# (tests/avr), through quorvel::board (board/CMakeLists.txt). Test names
# start with ${quorvel_target_name}:, programs with the prefix the caller
# gives.

get_target_property(quorvel_target_name quorvel::board QUORVEL_NAME)
get_target_property(quorvel_target_launcher quorvel::board QUORVEL_LAUNCHER)
get_target_property(quorvel_target_test_timeout quorvel::board QUORVEL_TEST_TIMEOUT)

# A program for the board from SOURCES, linked with the router, whose whole
# output and exit status must match.
function(quorvel_add_target_report_test name target expected status)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE quorvel::quorvel)
  quorvel_target_program(${target})
  quorvel_add_report_test(${quorvel_target_name}:${name} $<TARGET_FILE:${target}> ${expected} STATUS ${status}
    EMULATOR ${quorvel_target_launcher})
endfunction()

# The self-test report, byte for byte, and its fault builds.
include(${PROJECT_SOURCE_DIR}/tests/report/self_test.cmake)

# PROGRAM, run through the launcher with the -D arguments that follow (PROBE,
# the program's argument; SECONDS, the launcher's timeout), stops with a
# line matching LINE and the exit status STATUS.
function(quorvel_add_stop_test probe program line status)
  add_test(NAME ${quorvel_target_name}:fault_probe_${probe}_is_reported COMMAND ${CMAKE_COMMAND}
    -DLAUNCHER=${quorvel_target_launcher} -DPROGRAM=$<TARGET_FILE:${program}> ${ARGN}
    -DEXPECTED_LINE=${line} -DEXPECTED_STATUS=${status} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/expect_stop.cmake)
endfunction()

# A report test whose PROGRAM stops half-way with LINE fails, with that line
# in its output.
function(quorvel_add_faulting_report_test program expected line)
  quorvel_add_report_test(${quorvel_target_name}:faulting_report_fails $<TARGET_FILE:${program}> ${expected}
    EMULATOR ${quorvel_target_launcher})
  set_tests_properties(${quorvel_target_name}:faulting_report_fails PROPERTIES
    PASS_REGULAR_EXPRESSION "${line} [^\n]*program stopped(.|\n)*exited[ \n]+with[ \n]+2,[ \n]+expected[ \n]+0")
endfunction()

# The model test replayed where the compiler has no C++ library to run the
# model (docs/targets.md): make_model_replay, built with the host's
# compilers (nothing of the cross build is passed on), writes SEEDS random
# sequences of LENGTH operations and the model's trace, which TARGET must
# print when it replays them on the router.
function(quorvel_add_target_model_replay target seeds length)
  include(ExternalProject)
  set(source_dir ${PROJECT_SOURCE_DIR}/tests/model/replay)
  set(host_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_host)
  ExternalProject_Add(${target}_host SOURCE_DIR ${source_dir} BINARY_DIR ${host_dir}
    CMAKE_ARGS -DQUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR} -DCMAKE_BUILD_TYPE=Release
    BUILD_ALWAYS ON BUILD_BYPRODUCTS ${host_dir}/make_model_replay INSTALL_COMMAND "")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(files ${out}/model_ops.inc ${out}/model_expected.txt ${out}/model_listing.txt)
  add_custom_command(OUTPUT ${files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${host_dir}/make_model_replay --seeds ${seeds} --length ${length} ${files}
    DEPENDS ${target}_host ${host_dir}/make_model_replay
    COMMENT "Model test sequences and the model's trace, for ${target}")
  add_executable(${target} ${source_dir}/model_replay.cpp ${out}/model_ops.inc)
  target_include_directories(${target} PRIVATE ${source_dir} ${out})
  target_link_libraries(${target} PRIVATE quorvel::quorvel)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 11)
  quorvel_target_program(${target})
  quorvel_add_report_test(${quorvel_target_name}:model_random_sequences_replayed $<TARGET_FILE:${target}>
    ${out}/model_expected.txt EMULATOR ${quorvel_target_launcher})
endfunction()

# ctest's timeout for every test of the calling directory, a little past
# the launcher's, so that a hung program ends with the launcher's line.
function(quorvel_set_target_test_timeout)
  get_directory_property(tests TESTS)
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${quorvel_target_test_timeout})
endfunction()
