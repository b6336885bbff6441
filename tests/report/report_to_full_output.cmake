# SPDX-License-Identifier: MIT
# Runs the self-test with its standard output on /dev/full, where every
# write fails: the program must say so on standard error and exit 1, never
# report success for a report nobody could read.

if(NOT EXISTS /dev/full)
  message(FATAL_ERROR "report_to_full_output: /dev/full is missing on this system")
endif()
execute_process(COMMAND "${PROGRAM}"
  OUTPUT_FILE /dev/full
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
set(expected_error "test_quorvel: could not write the report to standard output\n")
if(NOT status STREQUAL "1")
  message(FATAL_ERROR "${PROGRAM} exited with ${status} with its output on /dev/full, expected 1")
endif()
if(NOT errors STREQUAL expected_error)
  message(FATAL_ERROR "${PROGRAM} wrote to standard error:\n${errors}\nexpected:\n${expected_error}")
endif()
