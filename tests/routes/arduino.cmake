# SPDX-License-Identifier: MIT
# The Arduino route on one board (docs/targets.md, "Arduino"): the library
# written into WORK_DIR, each of SKETCHES (its examples) compiled for FQBN
# with FLAGS and run through LAUNCHER against its file of EXPECTED; then
# WORK_DIR/summary.txt for bench/target/runs-on (board, part MCU, result,
# the first sketch's flash and RAM).
cmake_minimum_required(VERSION 3.22)
if(NOT EXISTS "${ARDUINO_BUILDER}")
  message("${ROUTE}: skipped, arduino-builder not found (Debian: arduino-builder arduino-core-avr arduino-ctags)")
  return()
endif()
set(repo ${CMAKE_CURRENT_LIST_DIR}/../..)
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${repo}/arduino/make-library ${WORK_DIR}/libraries COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "," ";" sketches "${SKETCHES}")
string(REPLACE "," ";" expected_files "${EXPECTED}")
set(result passed)
foreach(sketch expected IN ZIP_LISTS sketches expected_files)
  set(out ${WORK_DIR}/${sketch})
  file(MAKE_DIRECTORY ${out})
  # Headless, arduino-builder is given the AVR core's hardware folder and
  # its own platform file (which names arduino-ctags in /usr/bin). Debian's
  # avr-libc lacks DECIMAL_DIG, which the core's WString.cpp uses. The exit
  # marker ends the sketch under simavr.
  execute_process(COMMAND ${ARDUINO_BUILDER} -compile -hardware /usr/share/arduino/hardware
      -hardware /usr/share/arduino-builder -tools /usr/bin -libraries ${WORK_DIR}/libraries -fqbn ${FQBN}
      -build-path ${out} "-prefs=compiler.cpp.extra_flags=-DDECIMAL_DIG=17 -DQUORVEL_EXAMPLE_EXIT_MARKER ${FLAGS}"
      ${WORK_DIR}/libraries/quorvel/examples/${sketch}/${sketch}.ino
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  message("${output}")
  file(WRITE ${out}/compile.log "${output}")
  if(NOT status EQUAL 0)
    include(${repo}/cmake/router_units.cmake)
    quorvel_build_failed("${ROUTE}" "${sketch} for ${FQBN}" "${output}")
  endif()
  if(NOT DEFINED flash)
    string(REGEX MATCH "Sketch uses ([0-9]+) bytes" _ "${output}")
    set(flash ${CMAKE_MATCH_1})
    string(REGEX MATCH "Global variables use ([0-9]+) bytes" _ "${output}")
    set(ram ${CMAKE_MATCH_1})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DPROGRAM=${out}/${sketch}.ino.elf -DEXPECTED=${expected} -DEXPECTED_STATUS=0
    -DEMULATOR=${LAUNCHER} -P ${repo}/cmake/compare_report.cmake RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(result failed)
  endif()
endforeach()
file(WRITE ${WORK_DIR}/summary.txt "fqbn=${FQBN}\nmcu=${MCU}\nresult=${result}\nsketch_flash=${flash}\nsketch_ram=${ram}\n")
if(NOT result STREQUAL "passed")
  message(FATAL_ERROR "arduino: a sketch's output on ${FQBN} differs from what it should be (above)")
endif()
