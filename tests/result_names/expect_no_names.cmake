# SPDX-License-Identifier: MIT
# Checks whether a program holds the result names' text: PRESENT=ON wants
# it there, PRESENT=OFF wants none of it (a program that never asks for a
# name pays nothing for the names).
#
#   cmake -DPROGRAM=<file> -DPRESENT=ON|OFF -P expect_no_names.cmake

foreach(var PROGRAM PRESENT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "expect_no_names: ${var} is not set")
  endif()
endforeach()
# A name that no other text of the router or its programs contains.
file(STRINGS ${PROGRAM} found REGEX "QUORVEL_(SEND_WRONG_CHANNEL|ADD_NULL_HANDLER|BIND_NOT_BOUND)")
if(PRESENT AND NOT found)
  message(FATAL_ERROR "expect_no_names: ${PROGRAM} should hold the result names, and does not")
elseif(NOT PRESENT AND found)
  message(FATAL_ERROR "expect_no_names: ${PROGRAM} never asks for a name but holds them: ${found}")
endif()
message(STATUS "expect_no_names: ${PROGRAM}: names linked: ${PRESENT}")
