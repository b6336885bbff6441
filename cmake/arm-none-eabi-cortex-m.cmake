# SPDX-License-Identifier: MIT
# Cross build for a Cortex-M core (bare metal, Thumb, soft float) with the
# GNU Arm Embedded toolchain, included by the per-core files beside it, each
# of which sets QUORVEL_TARGET_CORE. The cores, their QEMU boards, the target
# programs and hard float: docs/targets.md.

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
set(quorvel_boards cortex-m0=microbit cortex-m3=mps2-an385 cortex-m4=mps2-an386 cortex-m7=mps2-an500
  cortex-m33=mps2-an505)
if(NOT QUORVEL_TARGET_BOARD)
  list(FILTER quorvel_boards INCLUDE REGEX "^${QUORVEL_TARGET_CORE}=")
  string(REGEX REPLACE "^[^=]*=" "" QUORVEL_TARGET_BOARD "${quorvel_boards}")
endif()

# Search for libraries, headers and packages in the toolchain's own tree
# only, never in the host's.
set(CMAKE_FIND_ROOT_PATH /usr/lib/arm-none-eabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
foreach(kind LIBRARY INCLUDE PACKAGE)
  set(CMAKE_FIND_ROOT_PATH_MODE_${kind} ONLY)
endforeach()
