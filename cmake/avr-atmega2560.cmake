# SPDX-License-Identifier: MIT
set(QUORVEL_AVR_MCU atmega2560)
include(${CMAKE_CURRENT_LIST_DIR}/avr-gcc.cmake)
