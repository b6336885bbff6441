# SPDX-License-Identifier: MIT
# Lists a program's symbols and checks whether it links the bound handler
# pool: PRESENT=ON wants quorvel_bind and the pool in it, PRESENT=OFF wants
# neither (a program that binds nothing pays nothing for the pool).
#
#   cmake -DNM=<nm> -DPROGRAM=<file> -DPRESENT=ON|OFF -P expect_symbols.cmake

foreach(var NM PROGRAM PRESENT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "expect_symbols: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} -C ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "expect_symbols: ${NM} failed on ${PROGRAM}:\n${errors}")
endif()
set(found)
foreach(symbol "quorvel_bind$" "quorvel_unbind$" "bound_first<" "entries$")
  if(symbols MATCHES "[^\n]*${symbol}[^\n]*")
    list(APPEND found "${CMAKE_MATCH_0}")
  endif()
endforeach()
if(PRESENT AND NOT found)
  message(FATAL_ERROR "expect_symbols: ${PROGRAM} should link the bound handler pool, and does not")
elseif(NOT PRESENT AND found)
  message(FATAL_ERROR "expect_symbols: ${PROGRAM} binds nothing but links the pool:\n${found}")
endif()
message(STATUS "expect_symbols: ${PROGRAM}: pool linked: ${PRESENT}")
