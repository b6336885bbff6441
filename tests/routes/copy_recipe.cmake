# SPDX-License-Identifier: MIT
# The copy-the-files recipe of docs/integration.md (DOC), between its
# markers, must copy exactly the files of router/units.txt but the C++
# layer's, one unit a line:
#   cmake -DDOC=docs/integration.md -P copy_recipe.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/router_units.cmake)
set(expected "mkdir -p firmware/quorvel\n")
set(command "cp")
foreach(unit IN LISTS quorvel_router_units)
  set(files ${quorvel_unit_${unit}})
  list(FILTER files EXCLUDE REGEX "\\.hpp$")
  if(files)
    list(TRANSFORM files REPLACE "^.*/" "router/")
    list(JOIN files " " files)
    string(APPEND expected "${command} ${files} \\\n")
    set(command "   ")
  endif()
endforeach()
string(APPEND expected "    firmware/quorvel/\n")
file(READ ${DOC} doc)
if(NOT doc MATCHES "<!-- copy recipe:[^\n]*-->\n```sh\n(.*)```\n<!-- end of copy recipe -->")
  message(FATAL_ERROR "copy_recipe: ${DOC} has no copy recipe between its markers")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL expected)
  message(FATAL_ERROR "copy_recipe: the recipe of ${DOC} is not the list of router/units.txt; it reads:\n"
    "${CMAKE_MATCH_1}\nand should read:\n${expected}")
endif()
message(STATUS "copy_recipe: ${DOC} copies every file of router/units.txt")
