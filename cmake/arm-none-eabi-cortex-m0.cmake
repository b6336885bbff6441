# SPDX-License-Identifier: MIT
# Cross build for a Cortex-M0; target programs run on QEMU's microbit (Armv6-M: no hardware divide, Thumb-1 with a few Thumb-2 instructions).
#
#   cmake -S . -B build-cortex-m0 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi-cortex-m0.cmake
#   cmake --build build-cortex-m0 && ctest --test-dir build-cortex-m0 --output-on-failure
#
# Everything else is in arm-none-eabi-cortex-m.cmake, and docs/targets.md.
set(QUORVEL_TARGET_CORE cortex-m0)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-cortex-m.cmake)
