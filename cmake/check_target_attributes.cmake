# SPDX-License-Identifier: MIT
# Checks `readelf -A` of a cross-built library or object: every member must
# carry each line of quorvel_expected and none of quorvel_rejected (from the
# EXPECTATIONS file; regular expressions for whole lines, less their
# indentation), so that a library built for another CPU or float ABI fails
# its build instead of linking into firmware that it does not fit.
#   cmake -DREADELF=<readelf> -DFILE=<library or object> -DEXPECTATIONS=<file> -P check_target_attributes.cmake
include(${EXPECTATIONS})
execute_process(COMMAND ${READELF} -A ${FILE} OUTPUT_VARIABLE output RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_target_attributes: ${READELF} -A ${FILE} failed")
endif()
string(REPLACE ";" "," output "${output}")
# One list entry per line, less the spaces around it.
string(REGEX REPLACE "[ \t\r]*\n[ \t]*" ";" lines "${output}")

set(sections ${lines})
list(FILTER sections INCLUDE REGEX "^Attribute Section: ")
list(LENGTH sections members)
if(members EQUAL 0)
  message(FATAL_ERROR "check_target_attributes: ${FILE} has no build attributes at all")
endif()

set(wrong "")
foreach(pattern IN LISTS quorvel_expected)
  set(found ${lines})
  list(FILTER found INCLUDE REGEX "^${pattern}$")
  list(LENGTH found count)
  if(NOT count EQUAL members)
    string(APPEND wrong "\n  expected in each of ${members}, found in ${count}: ${pattern}")
  endif()
endforeach()
foreach(pattern IN LISTS quorvel_rejected)
  set(found ${lines})
  list(FILTER found INCLUDE REGEX "^${pattern}$")
  foreach(line IN LISTS found)
    string(APPEND wrong "\n  not for this core and float ABI: ${line}")
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "${FILE} is not built for the toolchain's core:${wrong}\n${READELF} -A says:\n${output}")
endif()
