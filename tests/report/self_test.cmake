# SPDX-License-Identifier: MIT
# The self-test's report tests, alike on the host (CMakeLists.txt here) and
# on the boards (tests/target/emulated.cmake). ADD(test target expected
# status sources...) makes each program and its test: PREFIXtest_quorvel,
# whose whole output must be expected_report.txt with exit status 0, and a
# fault build per name of the table below, the runner against
# faulty_router.cpp with QUORVEL_FAULT_<NAME>, whose output must be
# expected_report_<name>.txt with exit status 1.
set(quorvel_fault_builds create_fails null_texts count_off)

function(quorvel_add_self_tests prefix add)
  set(dir ${PROJECT_SOURCE_DIR}/tests/report)
  cmake_language(CALL ${add} report_matches_expected ${prefix}test_quorvel ${dir}/expected_report.txt 0
    ${quorvel_runner_source})
  foreach(fault IN LISTS quorvel_fault_builds)
    string(TOUPPER ${fault} macro)
    cmake_language(CALL ${add} report_with_fault_${fault} ${prefix}test_quorvel_fault_${fault}
      ${dir}/expected_report_${fault}.txt 1 ${quorvel_runner_source} ${dir}/faulty_router.cpp)
    target_compile_definitions(${prefix}test_quorvel_fault_${fault} PRIVATE QUORVEL_FAULT_${macro})
  endforeach()
endfunction()
