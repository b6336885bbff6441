# SPDX-License-Identifier: MIT
# Cortex-M7: cmake -S . -B build-cortex-m7 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi-cortex-m7.cmake
# (target programs on QEMU's mps2-an500). The rest: arm-none-eabi-cortex-m.cmake, docs/targets.md.
set(QUORVEL_TARGET_CORE cortex-m7)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-cortex-m.cmake)
