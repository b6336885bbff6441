# SPDX-License-Identifier: MIT
# The router's flash and RAM on an AVR part, from its objects in this build
# (`avr-size -A`), against a RAM limit:
#   flash  code (.text*) and the initial values (.data*, .rodata*)
#   RAM    .data* and .rodata* (an AVR copies both to RAM at startup: the
#          core reads its data space alone with ordinary loads) and .bss*
# The limit holds for the router's own unit (quorvel.cpp); every other unit
# of the library (the bound handlers of quorvel_bind.cpp) is linked only
# into a program that calls it, and is printed on a line of its own.
#
#   cmake -DSIZE=<avr-size> -DOBJECTS=<objects> -DMCU=<part>
#         -DRAM_LIMIT=<bytes> -P router_size.cmake

if(NOT RAM_LIMIT)
  message(FATAL_ERROR "router_size: RAM_LIMIT is not set")
endif()
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${SIZE} -A ${object} OUTPUT_VARIABLE table RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "router_size: ${SIZE} -A ${object} failed")
  endif()
  set(code 0)
  set(initialised 0)
  set(zeroed 0)
  string(REPLACE "\n" ";" lines "${table}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\.(text|data|rodata|bss)[^ ]* +([0-9]+) +[0-9]+$")
      if(CMAKE_MATCH_1 STREQUAL "text")
        math(EXPR code "${code} + ${CMAKE_MATCH_2}")
      elseif(CMAKE_MATCH_1 STREQUAL "bss")
        math(EXPR zeroed "${zeroed} + ${CMAKE_MATCH_2}")
      else()
        math(EXPR initialised "${initialised} + ${CMAKE_MATCH_2}")
      endif()
    endif()
  endforeach()
  math(EXPR flash "${code} + ${initialised}")
  math(EXPR ram "${initialised} + ${zeroed}")
  get_filename_component(unit "${object}" NAME_WE)
  set(limit_text "")
  if(unit STREQUAL "quorvel")
    set(what "router")
    set(router_ram ${ram})
    set(limit_text ", RAM limit ${RAM_LIMIT} B")
    if(code EQUAL 0 OR zeroed EQUAL 0)
      message(FATAL_ERROR "router_size: no code or no table in ${object}: not the router's object?")
    endif()
  else()
    set(what "${unit}.cpp (linked only into programs that use it)")
  endif()
  # One line per unit, for people and for the scripts that gather figures.
  message("${what} on ${MCU}: flash ${flash} B (code ${code}, initial data ${initialised}), "
    "RAM ${ram} B (data+rodata ${initialised}, bss ${zeroed})${limit_text}")
endforeach()
if(NOT DEFINED router_ram)
  message(FATAL_ERROR "router_size: no object of router/quorvel.cpp among ${OBJECTS}")
endif()
if(router_ram GREATER RAM_LIMIT)
  message(FATAL_ERROR "router_size: the router takes ${router_ram} B of RAM on ${MCU}, more than ${RAM_LIMIT} B")
endif()
