# SPDX-License-Identifier: MIT
# The router's flash and RAM on an AVR part, from its object in this build
# (`avr-size -A`), against a RAM limit:
#   flash  code (.text*) and the initial values (.data*, .rodata*)
#   RAM    .data* and .rodata* (an AVR copies both to RAM at startup: the
#          core reads its data space alone with ordinary loads) and .bss*
#
#   cmake -DSIZE=<avr-size> -DOBJECT=<quorvel.cpp.obj> -DMCU=<part>
#         -DRAM_LIMIT=<bytes> -P router_size.cmake

foreach(var SIZE OBJECT MCU RAM_LIMIT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "router_size: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${SIZE} -A ${OBJECT} OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "router_size: ${SIZE} -A ${OBJECT} failed")
endif()
set(code 0)
set(initialised 0)
set(zeroed 0)
string(REPLACE "\n" ";" lines "${table}")
foreach(line IN LISTS lines)
  if(line MATCHES "^(\\.[^ ]+) +([0-9]+) +[0-9]+$")
    set(section ${CMAKE_MATCH_1})
    set(bytes ${CMAKE_MATCH_2})
    if(section MATCHES "^\\.text")
      math(EXPR code "${code} + ${bytes}")
    elseif(section MATCHES "^\\.(data|rodata)")
      math(EXPR initialised "${initialised} + ${bytes}")
    elseif(section MATCHES "^\\.bss")
      math(EXPR zeroed "${zeroed} + ${bytes}")
    endif()
  endif()
endforeach()
math(EXPR flash "${code} + ${initialised}")
math(EXPR ram "${initialised} + ${zeroed}")
# One line for people and for the scripts that gather the figures.
message("router on ${MCU}: flash ${flash} B (code ${code}, initial data ${initialised}), "
  "RAM ${ram} B (data+rodata ${initialised}, bss ${zeroed}), RAM limit ${RAM_LIMIT} B")
if(code EQUAL 0 OR zeroed EQUAL 0)
  message(FATAL_ERROR "router_size: no code or no table in ${OBJECT}: not the router's object?")
endif()
if(ram GREATER RAM_LIMIT)
  message(FATAL_ERROR "router_size: the router takes ${ram} B of RAM on ${MCU}, more than ${RAM_LIMIT} B")
endif()
