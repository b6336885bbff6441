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
# In the expected file, {{line:NAME|TEXT}} stands for the number of the line
# of SOURCE, inside the function test_NAME, that holds TEXT; that line must
# be a CHECK and TEXT must occur once in the function. Expected diagnostics
# thus follow the program's source instead of hard-coding line numbers.

foreach(var PROGRAM EXPECTED EXPECTED_STATUS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "compare_report: ${var} is not set")
  endif()
endforeach()

file(READ "${EXPECTED}" expected)

set(open "{{line:")
string(FIND "${expected}" "${open}" at)
if(at GREATER -1)
  if(NOT DEFINED SOURCE)
    message(FATAL_ERROR "compare_report: ${EXPECTED} has line markers but SOURCE is not set")
  endif()
  file(READ "${SOURCE}" source)
endif()
string(LENGTH "${open}" open_len)
while(at GREATER -1)
  math(EXPR text_at "${at} + ${open_len}")
  string(SUBSTRING "${expected}" ${text_at} -1 rest)
  string(FIND "${rest}" "}}" text_len)
  if(text_len LESS 1)
    message(FATAL_ERROR "compare_report: unterminated or empty {{line:}} marker in ${EXPECTED}")
  endif()
  string(SUBSTRING "${rest}" 0 ${text_len} marker)
  string(FIND "${marker}" "|" bar)
  if(bar LESS 1)
    message(FATAL_ERROR "compare_report: marker {{line:${marker}}} is not NAME|TEXT")
  endif()
  string(SUBSTRING "${marker}" 0 ${bar} name)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${marker}" ${bar} -1 text)

  # The body of test_NAME: from its signature to the first closing brace
  # in column 0.
  string(FIND "${source}" "void test_${name}(" function_at)
  if(function_at LESS 0)
    message(FATAL_ERROR "compare_report: ${SOURCE} has no function test_${name}")
  endif()
  string(SUBSTRING "${source}" ${function_at} -1 function)
  string(FIND "${function}" "\n}" function_len)
  string(SUBSTRING "${function}" 0 ${function_len} function)

  string(FIND "${function}" "${text}" first)
  string(FIND "${function}" "${text}" last REVERSE)
  if(first LESS 0)
    message(FATAL_ERROR "compare_report: test_${name} has no line that contains: ${text}")
  endif()
  if(NOT first EQUAL last)
    message(FATAL_ERROR "compare_report: test_${name} has more than one line that contains: ${text}")
  endif()
  math(EXPR first "${function_at} + ${first}")
  string(SUBSTRING "${source}" 0 ${first} before)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines line)
  math(EXPR line "${line} + 1")

  # The marked line must be a CHECK: a diagnostic names the CHECK's line.
  string(FIND "${before}" "\n" line_start REVERSE)
  math(EXPR line_start "${line_start} + 1")
  string(SUBSTRING "${source}" ${line_start} -1 from_line)
  string(FIND "${from_line}" "\n" line_len)
  string(SUBSTRING "${from_line}" 0 ${line_len} source_line)
  if(NOT source_line MATCHES "CHECK")
    message(FATAL_ERROR "compare_report: line ${line} of ${SOURCE} is not a CHECK: ${source_line}")
  endif()

  string(REPLACE "${open}${marker}}}" "${line}" expected "${expected}")
  string(FIND "${expected}" "${open}" at)
endwhile()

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
