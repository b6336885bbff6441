# SPDX-License-Identifier: MIT
# Cross build for a Cortex-M7; target programs run on QEMU's mps2-an500 (Armv7E-M, here without its FPU).
#
#   cmake -S . -B build-cortex-m7 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi-cortex-m7.cmake
#   cmake --build build-cortex-m7 && ctest --test-dir build-cortex-m7 --output-on-failure
#
# Everything else is in arm-none-eabi-cortex-m.cmake, and docs/targets.md.
set(QUORVEL_TARGET_CORE cortex-m7)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-cortex-m.cmake)
