# SPDX-License-Identifier: MIT
# Cross build for an 8-bit AVR with avr-gcc (Debian: gcc-avr, avr-libc,
# binutils-avr; avr-gcc 5.4, whose C++ is C++11/14 without a standard
# library). Included by the per-part files beside it, each of which sets
# the part:
#
#   file                      part         flash / RAM        as on
#   avr-atmega328p.cmake      atmega328p   32 KiB / 2 KiB     Arduino Uno, Nano
#   avr-atmega1284p.cmake     atmega1284p  128 KiB / 16 KiB   (the largest RAM simavr emulates)
#   avr-atmega2560.cmake      atmega2560   256 KiB / 8 KiB    Arduino Mega 2560
#
# The library builds for any part (-DQUORVEL_AVR_MCU=... with the part's
# avr-gcc name). When simavr is found, the AVR programs (the fan-out
# example, the self-test and its fault builds where they fit, the router's
# size check) are built and run by ctest under simavr;
# -DQUORVEL_BUILD_AVR_TESTS=OFF builds the library alone. Code is built for
# size (-Os), the usual choice on these parts; a build type's flags come
# after it and win.

if(NOT QUORVEL_AVR_MCU)
  message(FATAL_ERROR "set QUORVEL_AVR_MCU (atmega328p, atmega1284p, ...) before including ${CMAKE_CURRENT_LIST_FILE}")
endif()
# The clock the board code computes its baud rate from; simavr runs at it.
if(NOT QUORVEL_AVR_FREQUENCY)
  set(QUORVEL_AVR_FREQUENCY 16000000)
endif()

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR avr)

set(CMAKE_C_COMPILER avr-gcc)
set(CMAKE_CXX_COMPILER avr-g++)
set(CMAKE_ASM_COMPILER avr-gcc)

# Checked by building a static library: a test program would need the part.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Sections per function and object, so that --gc-sections drops whatever
# part of the router a program does not call. No exceptions or RTTI: avr-gcc
# has no C++ runtime for them.
# Kept whatever flags the user adds (toolchain_flags.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/toolchain_flags.cmake)
set(quorvel_avr_flags "-mmcu=${QUORVEL_AVR_MCU} -Os -ffunction-sections -fdata-sections")
quorvel_toolchain_flags(CMAKE_C_FLAGS "${quorvel_avr_flags}")
quorvel_toolchain_flags(CMAKE_CXX_FLAGS "${quorvel_avr_flags} -fno-exceptions -fno-rtti -fno-threadsafe-statics")
quorvel_toolchain_flags(CMAKE_EXE_LINKER_FLAGS "-mmcu=${QUORVEL_AVR_MCU} -Wl,--gc-sections")

# Search for libraries, headers and packages in the toolchain's own tree
# only, never in the host's.
set(CMAKE_FIND_ROOT_PATH /usr/lib/avr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
