# SPDX-License-Identifier: MIT
# Reads the machine code of one function of a program and checks whether it
# still refers to quorvel_send_sensor (a call, a jump, or a call of a part
# of it that the compiler split off).
#
#   cmake -DOBJDUMP=<objdump> -DPROGRAM=<file> -DFUNCTION=<symbol>
#         -DEXPECT=inlined|called -P check_inlined.cmake
#
# EXPECT=called is the control: a program built without link-time
# optimisation must show the call, or the check could not see one at all.
cmake_minimum_required(VERSION 3.22)

foreach(var OBJDUMP PROGRAM FUNCTION EXPECT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_inlined: ${var} is not set")
  endif()
endforeach()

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

if(EXPECT STREQUAL "inlined")
  if(references)
    list(JOIN references "\n" references)
    message(FATAL_ERROR "check_inlined: ${FUNCTION} in ${PROGRAM} still calls the send:\n${references}")
  endif()
  message(STATUS "check_inlined: ${FUNCTION} holds no call to quorvel_send_sensor")
elseif(EXPECT STREQUAL "called")
  if(NOT references)
    message(FATAL_ERROR "check_inlined: ${FUNCTION} in ${PROGRAM} shows no call to quorvel_send_sensor:\n${body}")
  endif()
  message(STATUS "check_inlined: ${FUNCTION} calls quorvel_send_sensor, as a build without LTO must")
else()
  message(FATAL_ERROR "check_inlined: EXPECT must be inlined or called, not ${EXPECT}")
endif()
