# SPDX-License-Identifier: MIT
# Cortex-M7: cmake -S . -B build-cortex-m7 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi-cortex-m7.cmake
set(QUORVEL_TARGET_CORE cortex-m7)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-cortex-m.cmake)
