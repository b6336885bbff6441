# SPDX-License-Identifier: MIT
# Runs PROGRAM (through EMULATOR, if set) and compares its whole standard
# output, byte for byte, with the file EXPECTED and its exit status with
# EXPECTED_STATUS. In EXPECTED, {{line:ID}} stands for the number of the
# line after the one comment "// report line: ID" in SOURCE, which must be a
# CHECK: expected diagnostics follow the source, not hard-coded numbers.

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

if(NOT actual STREQUAL expected)
  get_filename_component(name "${EXPECTED}" NAME_WE)
  file(WRITE "${name}.actual.txt" "${actual}")
  file(WRITE "${name}.expected.txt" "${expected}")
  execute_process(COMMAND diff -u "${name}.expected.txt" "${name}.actual.txt")
  message(SEND_ERROR "output of ${PROGRAM} differs from ${EXPECTED} (diff above)")
endif()
if(NOT status STREQUAL "${EXPECTED_STATUS}")
  message(SEND_ERROR "${PROGRAM} exited with ${status}, expected ${EXPECTED_STATUS}")
endif()
