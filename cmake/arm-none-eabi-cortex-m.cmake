# SPDX-License-Identifier: MIT
# Cross build for a Cortex-M core (bare metal, Thumb, soft float unless the
# flags ask for hard float) with the GNU Arm Embedded toolchain, included by
# the per-core files beside it, each of which sets QUORVEL_TARGET_CORE. The
# core's flags are kept whatever the user adds, and every build checks the
# library's build attributes against the core. The cores, their QEMU
# boards, the target programs and hard float: docs/targets.md.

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
include(${CMAKE_CURRENT_LIST_DIR}/toolchain_flags.cmake)
set(quorvel_core_flags "-mcpu=${QUORVEL_TARGET_CORE} -mthumb -ffreestanding -ffunction-sections -fdata-sections")
quorvel_toolchain_flags(CMAKE_C_FLAGS "${quorvel_core_flags}")
quorvel_toolchain_flags(CMAKE_CXX_FLAGS "${quorvel_core_flags} -fno-exceptions -fno-rtti")

# What readelf -A says of an object built for the core (the float ABI is
# checked from the flags, in cmake/target_attributes.cmake).
set(quorvel_attributes_cortex-m0 "Tag_CPU_arch: v6S-M" "Tag_THUMB_ISA_use: Thumb-1")
set(quorvel_attributes_cortex-m3 "Tag_CPU_arch: v7" "Tag_THUMB_ISA_use: Thumb-2")
set(quorvel_attributes_cortex-m4 "Tag_CPU_arch: v7E-M" "Tag_THUMB_ISA_use: Thumb-2")
set(quorvel_attributes_cortex-m7 "Tag_CPU_arch: v7E-M" "Tag_THUMB_ISA_use: Thumb-2")
set(quorvel_attributes_cortex-m33 "Tag_CPU_arch: v8-M.mainline" "Tag_THUMB_ISA_use: Yes")
set(QUORVEL_TARGET_ATTRIBUTES "Tag_CPU_arch_profile: Microcontroller" ${quorvel_attributes_${QUORVEL_TARGET_CORE}})
# Hard float: Tag_ABI_VFP_args, exactly when -mfloat-abi=hard is given.
set(QUORVEL_TARGET_HARD_FLOAT_ATTRIBUTE "Tag_ABI_VFP_args: VFP registers")
# The flags of an object for another CPU, which the check must refuse (a
# test builds one): the compiler's default, as with the core's flags lost.
set(QUORVEL_TARGET_WRONG_FLAGS -mcpu=arm7tdmi -marm)
set(QUORVEL_TARGET_READELF arm-none-eabi-readelf)
set(QUORVEL_TARGET_QEMU qemu-system-arm)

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
