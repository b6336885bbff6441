# SPDX-License-Identifier: MIT
# Cross build for a Cortex-M core (bare metal, Thumb, soft float) with the
# GNU Arm Embedded toolchain (Debian: gcc-arm-none-eabi,
# libnewlib-arm-none-eabi, libstdc++-arm-none-eabi-newlib). Included by the
# per-core files beside it, each of which sets the core:
#
#   file                              core        emulated board (QEMU)
#   arm-none-eabi-cortex-m0.cmake     cortex-m0   microbit
#   arm-none-eabi-cortex-m3.cmake     cortex-m3   mps2-an385
#   arm-none-eabi-cortex-m4.cmake     cortex-m4   mps2-an386
#   arm-none-eabi-cortex-m7.cmake     cortex-m7   mps2-an500
#   arm-none-eabi-cortex-m33.cmake    cortex-m33  mps2-an505
#
# The library builds for any board. When qemu-system-arm is found, the
# target programs (self-test, fault builds, model test, example, fault
# probes) are built for QUORVEL_TARGET_BOARD and run by ctest under QEMU;
# -DQUORVEL_BUILD_TARGET_TESTS=OFF builds the library alone. For hard
# float (say a Cortex-M4F), add -mfloat-abi=hard -mfpu=fpv4-sp-d16 to
# CMAKE_C_FLAGS and CMAKE_CXX_FLAGS so that the library's object attributes
# match the firmware's.

if(NOT QUORVEL_TARGET_CORE)
  message(FATAL_ERROR "set QUORVEL_TARGET_CORE (cortex-m0, -m3, -m4, -m7, -m33) before including ${CMAKE_CURRENT_LIST_FILE}")
endif()

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)

# Bare metal has no startup code or linker script to link a test program:
# check the compilers by building a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Sections per function and object, so that the firmware's --gc-sections
# drops whatever part of the router it does not call.
set(quorvel_core_flags "-mcpu=${QUORVEL_TARGET_CORE} -mthumb -ffreestanding -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${quorvel_core_flags}")
set(CMAKE_CXX_FLAGS_INIT "${quorvel_core_flags} -fno-exceptions -fno-rtti")

# The QEMU board that runs the target programs for this core.
set(quorvel_default_board_cortex-m0 microbit)
set(quorvel_default_board_cortex-m3 mps2-an385)
set(quorvel_default_board_cortex-m4 mps2-an386)
set(quorvel_default_board_cortex-m7 mps2-an500)
set(quorvel_default_board_cortex-m33 mps2-an505)
if(NOT QUORVEL_TARGET_BOARD)
  set(QUORVEL_TARGET_BOARD "${quorvel_default_board_${QUORVEL_TARGET_CORE}}")
endif()

# Search for libraries, headers and packages in the toolchain's own tree
# only, never in the host's.
set(CMAKE_FIND_ROOT_PATH /usr/lib/arm-none-eabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
