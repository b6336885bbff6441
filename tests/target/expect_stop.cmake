# SPDX-License-Identifier: MIT
# Runs the fault probe on the board with one probe name and checks that it
# was stopped the way it should be: a line of its output (standard output or
# standard error) matches EXPECTED_LINE, and the exit status is
# EXPECTED_STATUS.
#
#   cmake -DLAUNCHER=<run-on-board> -DPROGRAM=<elf> -DPROBE=<name>
#         -DEXPECTED_LINE=<regex> -DEXPECTED_STATUS=<n> [-DSECONDS=<n>]
#         -P expect_stop.cmake

foreach(var LAUNCHER PROGRAM PROBE EXPECTED_LINE EXPECTED_STATUS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "expect_stop: ${var} is not set")
  endif()
endforeach()

set(timeout_args)
if(DEFINED SECONDS)
  set(timeout_args --timeout ${SECONDS})
endif()
execute_process(COMMAND ${LAUNCHER} ${timeout_args} ${PROGRAM} ${PROBE}
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
message("${output}${errors}")

string(REPLACE "\n" ";" lines "${output}${errors}")
set(found FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "${EXPECTED_LINE}")
    set(found TRUE)
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "expect_stop: no line of the output of '${PROBE}' matches ${EXPECTED_LINE}")
endif()
if(NOT status STREQUAL "${EXPECTED_STATUS}")
  message(FATAL_ERROR "expect_stop: '${PROBE}' exited with ${status}, expected ${EXPECTED_STATUS}")
endif()
