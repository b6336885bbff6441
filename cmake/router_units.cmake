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
