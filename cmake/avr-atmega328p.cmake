# SPDX-License-Identifier: MIT
set(QUORVEL_AVR_MCU atmega328p)
include(${CMAKE_CURRENT_LIST_DIR}/avr-gcc.cmake)
