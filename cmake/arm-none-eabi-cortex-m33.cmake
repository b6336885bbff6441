# SPDX-License-Identifier: MIT
# Cross build for a Cortex-M33; target programs run on QEMU's mps2-an505 (Armv8-M Mainline, in the Secure state).
#
#   cmake -S . -B build-cortex-m33 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi-cortex-m33.cmake
#   cmake --build build-cortex-m33 && ctest --test-dir build-cortex-m33 --output-on-failure
#
# Everything else is in arm-none-eabi-cortex-m.cmake, and docs/targets.md.
set(QUORVEL_TARGET_CORE cortex-m33)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-cortex-m.cmake)
