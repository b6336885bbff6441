# SPDX-License-Identifier: MIT
# Cross build for the ATmega2560 (Arduino Mega 2560; 256 KiB flash, 8 KiB RAM); programs run on simavr.
#
#   cmake -S . -B build-avr-atmega2560 -DCMAKE_TOOLCHAIN_FILE=cmake/avr-atmega2560.cmake
#   cmake --build build-avr-atmega2560 && ctest --test-dir build-avr-atmega2560 --output-on-failure
set(QUORVEL_AVR_MCU atmega2560)
include(${CMAKE_CURRENT_LIST_DIR}/avr-gcc.cmake)
