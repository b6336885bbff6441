# SPDX-License-Identifier: MIT
set(QUORVEL_AVR_MCU atmega1284p)
include(${CMAKE_CURRENT_LIST_DIR}/avr-gcc.cmake)
