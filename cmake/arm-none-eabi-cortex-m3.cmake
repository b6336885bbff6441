# SPDX-License-Identifier: MIT
# Cortex-M3: cmake -S . -B build-cortex-m3 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi-cortex-m3.cmake
set(QUORVEL_TARGET_CORE cortex-m3)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-cortex-m.cmake)
