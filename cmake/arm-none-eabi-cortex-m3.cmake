# SPDX-License-Identifier: MIT
# Cross build for a Cortex-M3; target programs run on QEMU's mps2-an385 (Armv7-M).
#
#   cmake -S . -B build-cortex-m3 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi-cortex-m3.cmake
#   cmake --build build-cortex-m3 && ctest --test-dir build-cortex-m3 --output-on-failure
#
# Everything else is in arm-none-eabi-cortex-m.cmake, and docs/targets.md.
set(QUORVEL_TARGET_CORE cortex-m3)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-cortex-m.cmake)
