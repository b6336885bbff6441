# SPDX-License-Identifier: MIT
# Cross build for a Cortex-M core with the GNU Arm Embedded toolchain,
# included by the per-core files beside it, each of which sets
# QUORVEL_TARGET_CORE. The cores, their QEMU boards, build attributes and
# hard float: docs/targets.md.

if(NOT QUORVEL_TARGET_CORE)
  message(FATAL_ERROR "set QUORVEL_TARGET_CORE (cortex-m0, -m3, -m4, -m7, -m33) before including this file")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/toolchain_flags.cmake)
quorvel_bare_metal_toolchain(arm arm-none-eabi- /usr/lib/arm-none-eabi
  "-mcpu=${QUORVEL_TARGET_CORE} -mthumb -ffreestanding" "")

# What readelf -A says of an object built for the core (the float ABI is
# checked from the flags, in cmake/target_attributes.cmake).
set(quorvel_attributes_cortex-m0 "Tag_CPU_arch: v6S-M" "Tag_THUMB_ISA_use: Thumb-1")
set(quorvel_attributes_cortex-m3 "Tag_CPU_arch: v7" "Tag_THUMB_ISA_use: Thumb-2")
set(quorvel_attributes_cortex-m4 "Tag_CPU_arch: v7E-M" "Tag_THUMB_ISA_use: Thumb-2")
set(quorvel_attributes_cortex-m7 "Tag_CPU_arch: v7E-M" "Tag_THUMB_ISA_use: Thumb-2")
set(quorvel_attributes_cortex-m33 "Tag_CPU_arch: v8-M.mainline" "Tag_THUMB_ISA_use: Yes")
set(QUORVEL_TARGET_ATTRIBUTES "Tag_CPU_arch_profile: Microcontroller" ${quorvel_attributes_${QUORVEL_TARGET_CORE}})
set(QUORVEL_TARGET_HARD_FLOAT_ATTRIBUTE "Tag_ABI_VFP_args: VFP registers")
# An object for another CPU, which the check must refuse: the compiler's
# default, as with the core's flags lost.
set(QUORVEL_TARGET_WRONG_FLAGS -mcpu=arm7tdmi -marm)
set(QUORVEL_TARGET_READELF arm-none-eabi-readelf)
set(QUORVEL_TARGET_QEMU qemu-system-arm)

set(quorvel_boards cortex-m0=microbit cortex-m3=mps2-an385 cortex-m4=mps2-an386 cortex-m7=mps2-an500
  cortex-m33=mps2-an505)
if(NOT QUORVEL_TARGET_BOARD)
  list(FILTER quorvel_boards INCLUDE REGEX "^${QUORVEL_TARGET_CORE}=")
  string(REGEX REPLACE "^[^=]*=" "" QUORVEL_TARGET_BOARD "${quorvel_boards}")
endif()
