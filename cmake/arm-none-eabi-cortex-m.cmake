# SPDX-License-Identifier: MIT
# Cross build for a Cortex-M core (bare metal, Thumb, soft float unless told) with the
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
# -DQUORVEL_BUILD_TARGET_TESTS=OFF builds the library alone.
#
# Flags given in CMAKE_C_FLAGS and CMAKE_CXX_FLAGS come after the core's,
# which are kept (toolchain_flags.cmake). For hard float (a Cortex-M4F, say)
# add the firmware's float ABI to both, so that the library's object
# attributes match the firmware's:
#
#   -DCMAKE_C_FLAGS="-mfloat-abi=hard -mfpu=fpv4-sp-d16" -DCMAKE_CXX_FLAGS="-mfloat-abi=hard -mfpu=fpv4-sp-d16"
#
# Every build checks the library's attributes (readelf -A) against the
# core and float ABI (cmake/target_attributes.cmake).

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
