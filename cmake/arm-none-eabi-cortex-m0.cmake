# SPDX-License-Identifier: MIT
# Cortex-M0: cmake -S . -B build-cortex-m0 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi-cortex-m0.cmake
set(QUORVEL_TARGET_CORE cortex-m0)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-cortex-m.cmake)
