# SPDX-License-Identifier: MIT
# Cross build for the ATmega1284P (128 KiB flash, 16 KiB RAM); programs run on simavr.
#
#   cmake -S . -B build-avr-atmega1284p -DCMAKE_TOOLCHAIN_FILE=cmake/avr-atmega1284p.cmake
#   cmake --build build-avr-atmega1284p && ctest --test-dir build-avr-atmega1284p --output-on-failure
set(QUORVEL_AVR_MCU atmega1284p)
include(${CMAKE_CURRENT_LIST_DIR}/avr-gcc.cmake)
