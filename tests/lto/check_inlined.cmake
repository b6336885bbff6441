# SPDX-License-Identifier: MIT
# Checks whether the machine code of FUNCTION in PROGRAM, read with OBJDUMP,
# still refers to quorvel_send_sensor (a call, a jump, or a call of a part of
# it that the compiler split off): EXPECT=inlined, it must not; EXPECT=called,
# the control for a build without link-time optimisation, it must, or the
# check could not see a call at all.
cmake_minimum_required(VERSION 3.22)
# An empty FUNCTION would match the label <.plt>.
if(NOT FUNCTION OR NOT EXPECT MATCHES "^(inlined|called)$")
  message(FATAL_ERROR "check_inlined: needs FUNCTION and EXPECT=inlined|called, not '${FUNCTION}' '${EXPECT}'")
endif()
execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${PROGRAM}"
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_inlined: ${OBJDUMP} failed (${status}): ${errors}")
endif()
# The function's own lines, from its label to the next blank line; a copy
# the compiler specialised (FUNCTION.constprop.0, say) counts as well.
string(REGEX MATCH "<${FUNCTION}(\\.[^>]*)?>:\n[^\n]+(\n[^\n]+)*" body "${listing}")
if(body STREQUAL "")
  message(FATAL_ERROR "check_inlined: no function ${FUNCTION} in ${PROGRAM}")
endif()
string(REGEX MATCHALL "[^\n]*<quorvel_send_sensor[>.+][^\n]*" references "${body}")

if(EXPECT STREQUAL "inlined" AND references)
  list(JOIN references "\n" references)
  message(FATAL_ERROR "check_inlined: ${FUNCTION} in ${PROGRAM} still calls the send:\n${references}")
elseif(EXPECT STREQUAL "called" AND NOT references)
  message(FATAL_ERROR "check_inlined: ${FUNCTION} in ${PROGRAM} shows no call to quorvel_send_sensor:\n${body}")
endif()
message(STATUS "check_inlined: ${FUNCTION} in ${PROGRAM}: ${EXPECT}, as expected")
