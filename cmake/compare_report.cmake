# SPDX-License-Identifier: MIT
# Runs a report-printing program and compares its whole standard output,
# byte for byte, and its exit status with what is expected.
#
#   cmake -DPROGRAM=<exe> -DEXPECTED=<file> -DEXPECTED_STATUS=<n>
#         [-DSOURCE=<file>] [-DEMULATOR=<launcher>] -P compare_report.cmake
#
# With EMULATOR, the program runs through it (a cross-built program under
# QEMU, say): EMULATOR PROGRAM.
#
# In the expected file, {{line:ID}} stands for the number of the line after
# the one comment "// report line: ID" in SOURCE; that line must be a CHECK.
# Expected diagnostics thus follow the program's source instead of
# hard-coding line numbers.

foreach(var PROGRAM EXPECTED EXPECTED_STATUS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "compare_report: ${var} is not set")
  endif()
endforeach()

file(READ "${EXPECTED}" expected)
string(REGEX MATCHALL "{{line:[^}]*}}" markers "${expected}")
if(markers)
  if(NOT SOURCE)
    message(FATAL_ERROR "compare_report: ${EXPECTED} has line markers but SOURCE is not set")
  endif()
  file(READ "${SOURCE}" source)
  list(REMOVE_DUPLICATES markers)
endif()
foreach(marker IN LISTS markers)
  string(REGEX REPLACE "^{{line:(.*)}}$" "\\1" id "${marker}")
  set(comment "// report line: ${id}\n")
  string(FIND "${source}" "${comment}" at)
  string(FIND "${source}" "${comment}" last REVERSE)
  if(at LESS 0 OR NOT at EQUAL last)
    message(FATAL_ERROR "compare_report: ${SOURCE} must hold the comment '// report line: ${id}' exactly once")
  endif()
  string(SUBSTRING "${source}" 0 ${at} before)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines line)
  math(EXPR line "${line} + 2")
  string(LENGTH "${comment}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${source}" ${at} -1 next_lines)
  if(NOT next_lines MATCHES "^[ \t]*CHECK")
    message(FATAL_ERROR "compare_report: line ${line} of ${SOURCE}, after '// report line: ${id}', is not a CHECK")
  endif()
  string(REPLACE "${marker}" "${line}" expected "${expected}")
endforeach()

execute_process(COMMAND ${EMULATOR} "${PROGRAM}"
  OUTPUT_VARIABLE actual
  RESULT_VARIABLE status)

set(failed FALSE)
if(NOT actual STREQUAL expected)
  get_filename_component(name "${EXPECTED}" NAME_WE)
  set(actual_file "${CMAKE_CURRENT_BINARY_DIR}/${name}.actual.txt")
  set(expected_file "${CMAKE_CURRENT_BINARY_DIR}/${name}.expected.txt")
  file(WRITE "${actual_file}" "${actual}")
  file(WRITE "${expected_file}" "${expected}")
  execute_process(COMMAND diff -u "${expected_file}" "${actual_file}")
  message(SEND_ERROR "output of ${PROGRAM} differs from ${EXPECTED} (diff above)")
  set(failed TRUE)
endif()
if(NOT status STREQUAL "${EXPECTED_STATUS}")
  message(SEND_ERROR "${PROGRAM} exited with ${status}, expected ${EXPECTED_STATUS}")
  set(failed TRUE)
endif()
if(failed)
  message(FATAL_ERROR "compare_report: ${PROGRAM} failed")
endif()
