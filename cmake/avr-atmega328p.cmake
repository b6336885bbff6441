# SPDX-License-Identifier: MIT
# Cross build for the ATmega328P (Arduino Uno; 32 KiB flash, 2 KiB RAM); programs run on simavr.
#
#   cmake -S . -B build-avr-atmega328p -DCMAKE_TOOLCHAIN_FILE=cmake/avr-atmega328p.cmake
#   cmake --build build-avr-atmega328p && ctest --test-dir build-avr-atmega328p --output-on-failure
set(QUORVEL_AVR_MCU atmega328p)
include(${CMAKE_CURRENT_LIST_DIR}/avr-gcc.cmake)
