# SPDX-License-Identifier: MIT
# Cross build for an 8-bit AVR with avr-gcc (Debian: gcc-avr, avr-libc,
# binutils-avr), included by the per-part files beside it, each of which
# sets QUORVEL_AVR_MCU; any part avr-gcc knows will do. The parts, simavr
# and QUORVEL_BUILD_AVR_TESTS: docs/targets.md. Code is built for size
# (-Os), the usual choice on these parts; a build type's flags come after
# it and win.

if(NOT QUORVEL_AVR_MCU)
  message(FATAL_ERROR "set QUORVEL_AVR_MCU (atmega328p, atmega1284p, ...) before including this file")
endif()
# The clock the board code computes its baud rate from; simavr runs at it.
if(NOT QUORVEL_AVR_FREQUENCY)
  set(QUORVEL_AVR_FREQUENCY 16000000)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/toolchain_flags.cmake)
quorvel_bare_metal_toolchain(avr avr- /usr/lib/avr "-mmcu=${QUORVEL_AVR_MCU} -Os" -fno-threadsafe-statics)
quorvel_toolchain_flags(CMAKE_EXE_LINKER_FLAGS "-mmcu=${QUORVEL_AVR_MCU} -Wl,--gc-sections")
