# SPDX-License-Identifier: MIT
# router/units.txt, the one list of the router's files, as variables:
# quorvel_router_units (the units' names), quorvel_unit_<name> (a unit's
# files), quorvel_router_sources and quorvel_router_headers (absolute paths).
get_filename_component(quorvel_router_dir ${CMAKE_CURRENT_LIST_DIR}/../router ABSOLUTE)
file(STRINGS ${quorvel_router_dir}/units.txt quorvel_unit_lines REGEX "^[a-z]")
set(quorvel_router_units "")
set(quorvel_router_sources "")
foreach(quorvel_line IN LISTS quorvel_unit_lines)
  string(REGEX REPLACE "[ \t]+" ";" quorvel_files "${quorvel_line}")
  list(POP_FRONT quorvel_files quorvel_unit)
  list(TRANSFORM quorvel_files PREPEND ${quorvel_router_dir}/)
  list(APPEND quorvel_router_units ${quorvel_unit})
  set(quorvel_unit_${quorvel_unit} ${quorvel_files})
  list(APPEND quorvel_router_sources ${quorvel_files})
endforeach()
set(quorvel_router_headers ${quorvel_router_sources})
list(FILTER quorvel_router_sources INCLUDE REGEX "\\.cpp$")
list(FILTER quorvel_router_headers EXCLUDE REGEX "\\.cpp$")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quorvel_router_dir}/units.txt)

# quorvel_missing_unit(<variable> <output>): from a failed build's output,
# the unit that the build lacked (a header of it not found, or a function
# it declares left undefined at the link) and the line that says so; empty
# when the failure is another.
function(quorvel_missing_unit variable output)
  foreach(unit IN LISTS quorvel_router_units)
    set(patterns "")
    foreach(file IN LISTS quorvel_unit_${unit})
      get_filename_component(name ${file} NAME)
      string(REPLACE "." "\\." name ${name})
      list(APPEND patterns "${name}(: No such file|' file not found)")
      if(NOT name MATCHES "cpp$")
        file(STRINGS ${file} declarations REGEX "^[a-z][^(]*[ *]quorvel_[a-z0-9_]+\\(")
        list(TRANSFORM declarations REPLACE "^[^(]*[ *](quorvel_[a-z0-9_]+)\\(.*$"
          "(undefined reference to|undefined symbol:) .?\\1[^a-z0-9_]")
        list(APPEND patterns ${declarations})
      endif()
    endforeach()
    foreach(pattern IN LISTS patterns)
      if(output MATCHES "[^\n]*${pattern}[^\n]*")
        string(REGEX REPLACE "\n.*" "" line "${CMAKE_MATCH_0}")
        set(${variable} "${unit} (${line})" PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${variable} "" PARENT_SCOPE)
endfunction()

# quorvel_build_failed(<route> <what> <output>): stops a script whose build
# of WHAT failed, naming the unit it lacked and ROUTE when that was why.
function(quorvel_build_failed route what output)
  quorvel_missing_unit(missing "${output}")
  if(missing)
    message(FATAL_ERROR "${route}: ${what} lacks the router's unit ${missing}")
  endif()
  message(FATAL_ERROR "${what} did not build (above)")
endfunction()
