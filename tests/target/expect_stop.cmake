# SPDX-License-Identifier: MIT
# Runs the fault probe PROGRAM through LAUNCHER (with --timeout SECONDS, if
# given) as PROBE, and checks that a line of its output or errors matches
# EXPECTED_LINE and that it exited with EXPECTED_STATUS.
if(DEFINED SECONDS)
  set(timeout_args --timeout ${SECONDS})
endif()
execute_process(COMMAND ${LAUNCHER} ${timeout_args} ${PROGRAM} ${PROBE}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
message("${output}${errors}")
string(REPLACE "\n" ";" lines "${output}${errors}")
list(FILTER lines INCLUDE REGEX "${EXPECTED_LINE}")
if(NOT lines)
  message(FATAL_ERROR "expect_stop: no line of the output of '${PROBE}' matches ${EXPECTED_LINE}")
endif()
if(NOT status STREQUAL "${EXPECTED_STATUS}")
  message(FATAL_ERROR "expect_stop: '${PROBE}' exited with ${status}, expected ${EXPECTED_STATUS}")
endif()
